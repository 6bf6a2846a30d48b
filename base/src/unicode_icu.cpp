// ICU adapter: case mapping and character properties.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "qhv/base/unicode.hpp"

namespace qhv::unicode {

// Text that is pure ASCII or not valid UTF-8 gets ASCII-only lowering. Anything else goes to
// UTF-16, is lowered with the root locale "", and comes back to UTF-8.
std::string to_lower_full(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii || !is_valid_utf8(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    // With a null destination this call only measures: it sets len16 and leaves an overflow
    // status, which is then reset.
    u_strFromUTF8(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> src(static_cast<size_t>(len16) + 1);
    u_strFromUTF8(src.data(), len16 + 1, nullptr, s.data(), static_cast<int32_t>(s.size()),
                  &status);
    // The root locale applies the context-sensitive final-sigma rule.
    std::vector<UChar> dst(static_cast<size_t>(len16) * 3 + 4);
    status = U_ZERO_ERROR;
    int32_t dlen =
        u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &status);
    // If the guess of three units per input unit plus four is too small, ICU returns the needed
    // length in dlen; the call is repeated with room for it.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        dst.resize(static_cast<size_t>(dlen) + 1);
        status = U_ZERO_ERROR;
        dlen = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "",
                            &status);
    }
    // One UTF-16 unit gives at most three UTF-8 bytes, so dlen * 3 + 1 bytes suffice; the string
    // is then cut to len8.
    std::string out(static_cast<size_t>(dlen) * 3 + 1, '\0');
    int32_t len8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, dst.data(), dlen, &status);
    out.resize(static_cast<size_t>(len8));
    return out;
}

// Steps over code points with the Unicode White_Space property from both ends, and stops at the
// first ill-formed sequence (c < 0). Returns a view into s, so s must outlive it. Example: U+3000
// and U+0085 are trimmed.
std::string_view trim_white_space(std::string_view s) {
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < n) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(b, i, n, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        start = i;
    }
    int32_t end = n;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(b, start, i, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Plain space is the only space separator left literal; controls, format, surrogate, private-use,
// unassigned, other separators and grapheme-extending marks are escaped.
bool needs_debug_escape(char32_t c) {
    if (c == ' ') return false;
    const auto cp = static_cast<UChar32>(c);
    switch (u_charType(cp)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
    }
}

// Advances i past one sequence, or past its ill-formed part; on error sets valid to false and
// returns 0.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    auto idx = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(b, idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(idx);
    valid = c >= 0;
    return valid ? static_cast<char32_t>(c) : 0;
}

}  // namespace qhv::unicode
