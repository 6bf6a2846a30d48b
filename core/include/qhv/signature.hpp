// The Ed25519 check of a release manifest against the launcher's release key.
#pragma once

#include <string_view>

#include "qhv/error.hpp"

namespace qhv {

// key_text: Base64 of the 32-byte public key; signature_file_bytes: the ".sig" file, Base64
// of the 64-byte signature. White space around either text is ignored. The key is examined
// completely before the signature file. Every failure is ReleaseError::check. Pure.
Status verify_manifest_signature(std::string_view key_text, std::string_view manifest_bytes,
                                 std::string_view signature_file_bytes);

}  // namespace qhv
