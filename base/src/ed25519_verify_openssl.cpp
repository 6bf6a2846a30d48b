// OpenSSL adapter for plain Ed25519 verification.
#include <openssl/evp.h>

#include <memory>

#include "qhv/base/ed25519.hpp"
#include "qhv/base/result.hpp"

namespace qhv {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Thirty-two bytes are always taken as a key; only a lack of memory fails here.
    if (!key || !ctx) fatal_stop("ed25519: OpenSSL failed");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        fatal_stop("ed25519: OpenSSL failed");
    // Anything but 1 is a signature that does not verify (a bad point or S included).
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace qhv
