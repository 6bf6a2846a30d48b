// The package check: minisign's signature and public-key files, Ed25519 over the package
// (or its BLAKE2b-512 digest) and over the trusted comment.
#include <algorithm>
#include <vector>

#include "qhv/base/base64.hpp"
#include "qhv/base/digest.hpp"
#include "qhv/base/ed25519.hpp"
#include "qhv/shell/updater.hpp"

namespace qhv::shell {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view FAILED = "The signature verification failed";
constexpr std::string_view OTHER_KEY =
    "The signature was created with a different key than the one provided";
constexpr std::string_view UNEXPECTED_ALGORITHM = "Unexpected signature algorithm";
constexpr std::string_view UNSUPPORTED_ALGORITHM =
    "This signature algorithm is not supported by this implementation";
// A trusted-comment line must start with exactly this text, space included.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view VERSION_FIELD = "version:";

// Each decoded blob starts with a 2-byte algorithm tag and an 8-byte key id, so keys are 42 bytes
// and signatures 74.
constexpr std::size_t KEY_ID_SIZE = 8;
constexpr std::size_t KEY_SIZE = 2 + KEY_ID_SIZE + 32;
constexpr std::size_t SIGNATURE_SIZE = 2 + KEY_ID_SIZE + 64;

struct PublicKey {
    std::array<std::uint8_t, KEY_ID_SIZE> id;
    std::array<std::uint8_t, 32> key;
};

// prehashed is set by the "ED" tag: the signature then covers the package's BLAKE2b-512 digest.
// global signs the signature followed by the trusted comment.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, KEY_ID_SIZE> key_id;
    std::array<std::uint8_t, 64> signature;
    std::string trusted_comment;  // after its prefix
    std::array<std::uint8_t, 64> global;
};

// A view over b's bytes without copying; it is valid only while b lives.
std::string_view text_of(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The lines of a file as minisign writes it: '\n'-ended, a '\r' before it tolerated, no
// lines after the last but empty ones.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // A last line with no '\n' is kept as well.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const Bytes& from, std::size_t at) {
    // The caller must have checked that from holds at least at + N bytes; the size checks before
    // each call do this.
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

// The whole key file is base64, decoded once, and its second line is base64 again. The first line
// is not inspected; exactly two lines are required.
std::expected<PublicKey, std::string> read_public_key(std::string_view b64) {
    constexpr std::string_view MALFORMED = "the updater public key is not a minisign public key";
    auto file = base64::decode(b64);
    if (!file) return std::unexpected(std::string("the updater public key is not valid base64"));
    const auto lines = lines_of(text_of(*file));
    if (lines.size() != 2) return std::unexpected(std::string(MALFORMED));
    auto raw = base64::decode(lines[1]);
    if (!raw || raw->size() != KEY_SIZE) return std::unexpected(std::string(MALFORMED));
    // Keys accept only the "Ed" tag.
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string(UNSUPPORTED_ALGORITHM));
    PublicKey k;
    copy_to(k.id, *raw, 2);
    copy_to(k.key, *raw, 2 + KEY_ID_SIZE);
    return k;
}

// Needs exactly four lines: an uninspected first line, the signature blob, the trusted comment and
// the 64-byte global signature.
std::expected<Signature, std::string> read_signature(std::string_view b64) {
    constexpr std::string_view MALFORMED = "the update signature is not a minisign signature";
    auto file = base64::decode(b64);
    if (!file) return std::unexpected(std::string("the update signature is not valid base64"));
    const auto lines = lines_of(text_of(*file));
    if (lines.size() != 4 || !lines[2].starts_with(TRUSTED_PREFIX))
        return std::unexpected(std::string(MALFORMED));
    auto raw = base64::decode(lines[1]);
    auto global = base64::decode(lines[3]);
    if (!raw || raw->size() != SIGNATURE_SIZE || !global || global->size() != 64)
        return std::unexpected(std::string(MALFORMED));
    Signature s;
    // "Ed" means the package was signed directly and "ED" means it was prehashed; any other tag
    // fails.
    if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        return std::unexpected(std::string(UNEXPECTED_ALGORITHM));
    s.prehashed = (*raw)[1] == 'D';
    copy_to(s.key_id, *raw, 2);
    copy_to(s.signature, *raw, 2 + KEY_ID_SIZE);
    s.trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
    copy_to(s.global, *global, 0);
    return s;
}

}  // namespace

// The checks run in a fixed order, and each failure returns before the later ones. First the key
// and signature are parsed, then the key ids matched, then the package signature checked, then the
// global signature, then the version fields.
std::expected<void, std::string> verify_package(std::string_view package,
                                                std::string_view signature_b64,
                                                std::string_view pubkey_b64,
                                                std::string_view offered_version) {
    auto key = read_public_key(pubkey_b64);
    if (!key) return std::unexpected(std::move(key.error()));
    auto sig = read_signature(signature_b64);
    if (!sig) return std::unexpected(std::move(sig.error()));
    // A key mismatch is reported before any Ed25519 work.
    if (sig->key_id != key->id) return std::unexpected(std::string(OTHER_KEY));

    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                              package.size());
    const bool signed_ok = sig->prehashed
                               ? ed25519_verify(key->key, blake2b512(bytes), sig->signature)
                               : ed25519_verify(key->key, bytes, sig->signature);
    if (!signed_ok) return std::unexpected(std::string(FAILED));

    // The global signature binds the trusted comment to this signature.
    Bytes bound(sig->signature.begin(), sig->signature.end());
    bound.insert(bound.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    // Uses the same key, and a failure gives the same message as the package check.
    if (!ed25519_verify(key->key, bound, sig->global)) return std::unexpected(std::string(FAILED));

    // Splits on tabs and checks every field that starts with "version:", so each such field must
    // match. A comment with none passes this step. "file:x\tversion:v1.2.3" compares "1.2.3" with
    // offered_version.
    std::string_view fields = sig->trusted_comment;
    while (true) {
        const auto tab = fields.find('\t');
        std::string_view field = fields.substr(0, tab);
        if (field.starts_with(VERSION_FIELD)) {
            std::string_view signed_version = field.substr(VERSION_FIELD.size());
            // Strips every leading 'v', so "vv1.0" gives "1.0". offered_version is compared
            // exactly as given.
            while (!signed_version.empty() && signed_version.front() == 'v')
                signed_version.remove_prefix(1);
            if (signed_version != offered_version)
                return std::unexpected(
                    "The update was signed for version " + std::string(signed_version) +
                    " but the update endpoint announced version " + std::string(offered_version) +
                    ". The endpoint response may have been tampered with to force installing a "
                    "different release.");
        }
        if (tab == std::string_view::npos) break;
        fields.remove_prefix(tab + 1);
    }
    return {};
}

}  // namespace qhv::shell
