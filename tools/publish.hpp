// The release publisher's adapters over zstd and OpenSSL. Private to qhv-publish.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qhv::publish {

// Streaming zstd compression of one payload into one frame.
class ZstdCompressor {
public:
    using Sink = std::function<bool(std::span<const char>)>;  // false: stop, failed

    // workers > 1 asks zstd for its own worker threads on this one stream.
    static std::expected<ZstdCompressor, std::string> create(int level, int workers,
                                                             std::uint64_t source_size);
    ZstdCompressor(ZstdCompressor&&) noexcept;
    ~ZstdCompressor();

    std::expected<void, std::string> feed(std::span<const char> in, const Sink& sink);
    std::expected<void, std::string> finish(const Sink& sink);

private:
    struct State;
    explicit ZstdCompressor(std::unique_ptr<State> s);
    std::expected<void, std::string> drive(std::span<const char> in, bool end, const Sink& sink);
    std::unique_ptr<State> state_;
};

// An Ed25519 private key read from PEM (as `openssl genpkey -algorithm ed25519` writes it).
class SigningKey {
public:
    static std::expected<SigningKey, std::string> load(const std::filesystem::path& pem);
    SigningKey(SigningKey&&) noexcept;
    ~SigningKey();

    // Base64 (standard alphabet, padded) of the 64-byte signature of message.
    std::expected<std::string, std::string> sign_base64(std::string_view message) const;

private:
    struct State;
    explicit SigningKey(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

}  // namespace qhv::publish
