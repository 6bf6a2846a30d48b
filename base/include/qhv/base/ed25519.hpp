// Ed25519 signature verification (RFC 8032) as OpenSSL does it. Pure; any thread.
//
// For keys and signatures of parties that follow the common rules (the self-updater's
// packages). Release manifests have acceptance rules of their own and their own verifier.
#pragma once

#include <cstdint>
#include <span>

namespace qhv {

// Whether `signature` is a valid signature of `message` by `public_key`.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace qhv
