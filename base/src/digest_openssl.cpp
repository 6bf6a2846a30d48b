// OpenSSL adapter for the digests.
#include <openssl/evp.h>

#include "qhv/base/digest.hpp"
#include "qhv/base/result.hpp"

namespace qhv {

// Owns the single OpenSSL context of one Sha256; a moved-from Sha256 has no State, so only the
// object that still holds it frees the context.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
// Allocation failure here is a broken invariant, not an error a caller can act on.
void must(int ok) {
    if (ok != 1) fatal_stop("digest: OpenSSL failed");
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Hashes the pieces in order through one fresh context, so sha512({a, b}) equals the hash of a
// followed by b. Empty pieces are skipped, so their data pointer is never passed to OpenSSL. The
// returned length is not checked, since the 64-byte output fills Digest512.
Digest512 digest512(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) fatal_stop("digest: out of memory");
    Digest512 out{};
    unsigned int len = 0;
    must(EVP_DigestInit_ex(ctx.get(), md, nullptr));
    for (auto piece : pieces)
        if (!piece.empty()) must(EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()));
    must(EVP_DigestFinal_ex(ctx.get(), out.data(), &len));
    return out;
}
}  // namespace

// The context is allocated once and initialised for SHA-256 by reset(), so a new object is ready
// for update().
Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx) fatal_stop("digest: out of memory");
    reset();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// OpenSSL accepts no update after a final, so after finish() the object must be reset() before it
// hashes again.
void Sha256::reset() { must(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr)); }

void Sha256::update(const void* data, std::size_t size) {
    if (size) must(EVP_DigestUpdate(state_->ctx, data, size));
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    must(EVP_DigestFinal_ex(state_->ctx, out.data(), &len));
    return out;
}

// Each byte becomes two characters, high nibble first; for example 0xa5 gives "a5". The string is
// sized for a 32-byte digest.
std::string hex_lower(const Digest& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = HEX[digest[i] >> 4];
        out[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return hex_lower(h.finish());
}

Digest512 sha512(std::initializer_list<std::span<const std::uint8_t>> pieces) {
    return digest512(EVP_sha512(), pieces);
}

Digest512 blake2b512(std::span<const std::uint8_t> bytes) {
    return digest512(EVP_blake2b512(), {bytes});
}

}  // namespace qhv
