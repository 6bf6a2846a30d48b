// UTF-8 validation and repair, by hand: they run over whole state files on the planner's
// path, where a per-code-point library call costs too much.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qhv/base/unicode.hpp"

namespace qhv::unicode {

namespace {

// Length of the well-formed sequence starting at b[i], or 0; `taken` is how many of its
// bytes matched (the maximal subpart when it is ill-formed, at least 1).
std::size_t sequence_at(const unsigned char* b, std::size_t n, std::size_t i, std::size_t& taken) {
    const unsigned char c = b[i];
    taken = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        need = 2;
    else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else
        return 0;
    std::size_t got = 0;
    while (got < need && i + 1 + got < n) {
        const unsigned char d = b[i + 1 + got];
        const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
        if (d < l || d > h) break;
        ++got;
    }
    taken = 1 + got;
    return got == need ? need + 1 : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0, taken = 0;
    while (i < n) {
        if (b[i] < 0x80) {
            // Runs of ASCII, most text, eight bytes at a time.
            ++i;
            for (std::uint64_t w; i + 8 <= n; i += 8) {
                std::memcpy(&w, b + i, 8);
                if (w & 0x8080808080808080u) break;
            }
            continue;
        }
        const std::size_t len = sequence_at(b, n, i, taken);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0, taken = 0;
    while (i < n) {
        // Maximal-subpart replacement (Unicode 3.9, as WHATWG decoders do): one U+FFFD for
        // each longest prefix of a valid sequence.
        const std::size_t len = sequence_at(b, n, i, taken);
        if (len)
            out.append(s.substr(i, len));
        else
            out += REPLACEMENT;
        i += len ? len : taken;
    }
    return out;
}

}  // namespace qhv::unicode
