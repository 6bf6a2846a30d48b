// OpenSSL adapter of the release publisher: Ed25519 signing and Base64.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "publish.hpp"

namespace qhv::publish {

namespace {
// Pops the oldest entry from this thread's OpenSSL error queue, so each call reports one error,
// and gives a fixed text when the queue is empty; ERR_error_string_n cuts the text to fit the
// 256-byte buffer.
std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    if (!e) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}
}  // namespace

// EVP_PKEY_free does nothing on null, so a State whose key was never read is destroyed without
// harm.
struct SigningKey::State {
    EVP_PKEY* key = nullptr;
    ~State() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::unique_ptr<State> s) : state_(std::move(s)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, std::string> SigningKey::load(const std::filesystem::path& pem) {
    // The deleter closes the file on every return path, including the error returns below.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pem.c_str(), "rb"), &std::fclose);
    if (!f) return std::unexpected("cannot open key " + pem.string());
    auto s = std::make_unique<State>();
    s->key = PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr);
    if (!s->key) return std::unexpected("cannot read key " + pem.string() + ": " + openssl_error());
    // PEM_read_PrivateKey also accepts other key types, such as RSA, so the type is checked here;
    // on this return s frees the key.
    if (EVP_PKEY_get_id(s->key) != EVP_PKEY_ED25519)
        return std::unexpected("key " + pem.string() + " is not an Ed25519 private key");
    return SigningKey(std::move(s));
}

std::expected<std::string, std::string> SigningKey::sign_base64(std::string_view message) const {
    // The deleter frees the context on every return, including the failure branch.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return std::unexpected(std::string("out of memory"));
    unsigned char sig[64];
    // len goes in as the buffer's capacity and comes back as the bytes written; anything but
    // exactly 64 is treated as failure.
    size_t len = sizeof sig;
    // Plain Ed25519: no digest of our own, the message as it is.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->key) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sizeof sig)
        return std::unexpected("signing failed: " + openssl_error());
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, padding the last group, and adds a
    // NUL: 64 bytes make 22 groups, so 88 characters plus the NUL need 89 bytes, and n is 88.
    unsigned char text[89];
    const int n = EVP_EncodeBlock(text, sig, sizeof sig);
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

}  // namespace qhv::publish
