// Digests (SHA-256, SHA-512, BLAKE2b-512) and their lower-case hexadecimal text. Pure; any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qhv {

using Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256 (OpenSSL underneath, so the CPU's SHA extensions are used).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Ends this digest; the object may be reused after reset().
    Digest finish();
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 64 characters from "0123456789abcdef", high half of each byte first.
std::string hex_lower(const Digest& digest);
std::string sha256_hex(std::string_view bytes);

using Digest512 = std::array<std::uint8_t, 64>;
// SHA-512 of the pieces one after the other.
Digest512 sha512(std::initializer_list<std::span<const std::uint8_t>> pieces);
Digest512 blake2b512(std::span<const std::uint8_t> bytes);

}  // namespace qhv
