// Ed25519 point decoding and the cofactorless verification equation, private to the core.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qhv::ed25519 {

// Whether 32 bytes decode as a point of edwards25519. Lenient where the usual decoders are
// strict: a y not below p is reduced, x = 0 with the sign bit set is taken as x = 0, and
// points of small order are points like any other.
bool is_point(std::span<const std::uint8_t, 32> encoding);

// Cofactorless check over the plain message: S canonical, then the encoding of
// [S]B - [k]A, k = SHA-512(R || key || message) mod L, equal to R byte for byte.
// `key` is hashed exactly as given, not re-encoded.
bool verify(std::span<const std::uint8_t, 32> key, std::string_view message,
            std::span<const std::uint8_t, 64> signature);

}  // namespace qhv::ed25519
