/*
 * Checks that a release manifest was signed with the launcher's configured Ed25519 public key,
 * refusing with a check error at the first step that fails. The key text is trimmed and
 * base64-decoded to exactly 32 bytes that must form a curve point; the signature file must be
 * UTF-8 text, trimmed and decoded to exactly 64 bytes.
 */
#include "qhv/signature.hpp"

#include "ed25519.hpp"
#include "qhv/base/base64.hpp"
#include "qhv/base/unicode.hpp"

namespace qhv {

namespace {
Status refuse(const char* why) { return std::unexpected(ReleaseError::check(why)); }
}  // namespace

Status verify_manifest_signature(std::string_view key_text, std::string_view manifest_bytes,
                                 std::string_view signature_file_bytes) {
    const std::string_view key_b64 = unicode::trim_white_space(key_text);
    if (key_b64.empty()) return refuse("no release key configured in this launcher build");
    const auto key = base64::decode(key_b64);
    if (!key || key->size() != 32) return refuse("malformed release public key");
    const std::span<const std::uint8_t, 32> key_bytes(key->data(), 32);
    if (!ed25519::is_point(key_bytes)) return refuse("invalid release public key");

    if (!unicode::is_valid_utf8(signature_file_bytes)) return refuse("signature is not text");
    const auto sig = base64::decode(unicode::trim_white_space(signature_file_bytes));
    if (!sig || sig->size() != 64) return refuse("malformed signature");

    // The manifest bytes are verified exactly as given, untrimmed, so any change to them,
    // whitespace included, fails.
    if (!ed25519::verify(key_bytes, manifest_bytes,
                         std::span<const std::uint8_t, 64>(sig->data(), 64)))
        return refuse("manifest signature does not match the release key");
    return {};
}

}  // namespace qhv
