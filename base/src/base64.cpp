/*
 * Decodes standard-alphabet Base64 by mapping each character to its 6-bit value and feeding an
 * accumulator that emits a byte whenever it holds 8 bits; a bad length, a stray character or
 * non-zero leftover bits give no result.
 */
#include "qhv/base/base64.hpp"

namespace qhv::base64 {

namespace {
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // Only the last two characters count as padding; any earlier '=' is fed to the loop and
    // refused there.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t chars = text.size() - pad;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const int v = value_of(text[i]);
        if (v < 0) return std::nullopt;  // also a '=' before the padding
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // For example, in "TWE=" the T and W give 12 bits, byte 77 goes out and 4 bits stay; E
        // brings 10 bits, byte 97 goes out and 2 spare bits remain.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Dropping the emitted bits keeps acc under 256, so the left shift never loses data.
            acc &= (1u << bits) - 1;
        }
    }
    // Padding of one or two leaves 2 or 4 spare bits; a canonical encoding has them zero.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace qhv::base64
