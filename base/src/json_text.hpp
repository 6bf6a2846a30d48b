// String text eight bytes at a time, for the JSON reader and writer (private to the base).
#pragma once

#include <cstdint>
#include <cstring>

namespace qhv::json {

// Whether any of the eight bytes at p is a quotation mark, a backslash or a control
// character: the bytes that end a plain run of string text.
inline bool ends_plain_run(const char* p) {
    constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH = 0x8080808080808080u;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
    // Per byte, "below n" tests whose nonzero outcome is exact (Hacker's Delight, 6-1).
    return (((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) |
            ((backslash - ONES) & ~backslash)) &
           HIGH;
}

}  // namespace qhv::json
