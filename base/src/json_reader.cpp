// The strict JSON pull reader and the record decoder.
//
// Messages and positions follow one rule: a syntax error is placed just past the offending
// byte; a type, value or range error just past the value (or at a container's opening
// bracket, which is not consumed); record-level errors after the record's closing bracket
// when that follows.
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json_text.hpp"
#include "qhv/base/json.hpp"
#include "qhv/base/unicode.hpp"

namespace qhv::json {

namespace {

// Message texts shared by the checks below; each error pairs one with a byte offset that
// decode_document later turns into a line and a column.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHAR =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_HEX = "unexpected end of hex escape";

// An error with no offset yet; Reader::place, called by finish or decode_document, later gives it
// the reader's position, which is how record-level errors end up past the closing bracket.
Error unplaced(std::string message) { return Error{std::move(message), std::nullopt}; }

// Only the four JSON whitespace bytes; form feed, vertical tab and non-ASCII spaces are not
// skipped and so count as content.
bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Returns the digit's value 0 to 15, or -1 for any other byte, which hex4 turns into an
// invalid-escape error.
int hex_val(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as one to four UTF-8 bytes chosen by range, e.g. U+00E9 gives 0xC3 0xA9;
// callers in this file only pass values outside the surrogate range.
void push_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // The four-byte form, reached by the code points from 0x10000 up that scan_str builds from
        // surrogate pairs.
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A number as the reader sees it: a non-negative integer, a negative integer, or a float.
struct Number {
    // The kind says which one of pos, neg or f holds the value; the other two keep their zero
    // initialisers.
    enum class Kind { PosInt, NegInt, Float } kind;
    std::uint64_t pos = 0;
    std::int64_t neg = 0;
    double f = 0;
};

// Renders the value for "invalid type" and "invalid value" messages, e.g. a NegInt of -5 gives
// "integer `-5`", and a Float goes through float_text so 1.5 gives "floating point `1.5`".
std::string unexpected_text(const Number& n) {
    switch (n.kind) {
        case Number::Kind::PosInt:
            return "integer `" + std::to_string(n.pos) + "`";
        case Number::Kind::NegInt:
            return "integer `" + std::to_string(n.neg) + "`";
        case Number::Kind::Float:
            return "floating point `" + float_text(n.f) + "`";
    }
    // Reached only if kind holds a value outside the enumeration.
    return {};
}

// e.g. invalid_type("null", "u32") gives "invalid type: null, expected u32".
std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// The C locale is created once and reused, so the decimal point is always '.' whatever the process
// locale is; the copy into buf supplies the terminating NUL that strtod_l needs, which a
// string_view slice of the document does not have.
double parse_double_c(std::string_view text) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string buf(text);
    return strtod_l(buf.c_str(), nullptr, c_locale);
}

}  // namespace

// ---- Reader primitives -------------------------------------------------------------

std::optional<unsigned char> Reader::peek_ws() {
    while (i_ < doc_.size() && is_ws(static_cast<unsigned char>(doc_[i_]))) ++i_;
    // On return i_ sits on the byte that was returned, which is not consumed; nullopt means only
    // whitespace was left and i_ equals the document size.
    if (i_ == doc_.size()) return std::nullopt;
    return static_cast<unsigned char>(doc_[i_]);
}

// Places the error just past the byte at i_, clamped to the document size, so at end of input the
// offset is the document length.
Error Reader::peek_error(std::string message) const {
    return Error{std::move(message), std::min(doc_.size(), i_ + 1)};
}

// Places the error at i_ itself, for use once the offending byte has already been consumed.
Error Reader::error_here(std::string message) const { return Error{std::move(message), i_}; }

// Fills in the offset only for a failed status whose error still has none, so an error placed
// earlier keeps its position.
Status Reader::place(Status s) const {
    if (!s && !s.error().offset) s.error().offset = i_;
    return s;
}

// Matches the rest of a literal whose first byte was already consumed; each byte is consumed
// before it is compared, so a mismatch lands just past the wrong byte, and "nul" at end of input
// gives EOF_VALUE at the document size.
Status Reader::parse_ident(std::string_view rest) {
    for (char want : rest) {
        if (i_ == doc_.size()) return std::unexpected(error_here(std::string(EOF_VALUE)));
        char got = doc_[i_++];
        if (got != want) return std::unexpected(error_here(std::string(EXPECTED_IDENT)));
    }
    return {};
}

namespace {

// Reads four hex digits after "\u"; index is past them on success.
std::expected<std::uint16_t, Error> hex4(std::string_view doc, std::size_t& i) {
    // With fewer than four bytes left, the index moves to the end so the EOF error is placed
    // there, whatever those bytes are.
    if (i + 4 > doc.size()) {
        i = doc.size();
        return std::unexpected(Error{std::string(EOF_STRING), i});
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        // The index moves past the digit before the check, so an invalid digit is reported just
        // past itself.
        int v = hex_val(static_cast<unsigned char>(doc[i]));
        ++i;
        if (v < 0) return std::unexpected(Error{std::string(INVALID_ESCAPE), i});
        // Accumulates nibbles most significant first, e.g. "00e9" gives 0x00E9.
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

}  // namespace

// One scanner for both: a string that is kept is unescaped and must be valid UTF-8 with
// paired surrogates; a skipped one only needs well-formed escapes.
template <bool Keep>
Status Reader::scan_str(std::string* out) {
    // The output is cleared so that a reused buffer holds only this string.
    if constexpr (Keep) out->clear();
    // start marks the beginning of the current run of unescaped bytes, which keep_raw appends in
    // one piece.
    std::size_t start = i_;
    auto keep_raw = [&] {
        if constexpr (Keep) out->append(doc_.substr(start, i_ - start));
    };
    for (;;) {
        while (i_ + 8 <= doc_.size() && !ends_plain_run(doc_.data() + i_)) i_ += 8;
        while (i_ < doc_.size()) {
            unsigned char c = static_cast<unsigned char>(doc_[i_]);
            // Stops at the closing quote, a backslash or any byte below 0x20; bytes from 0x80 up
            // pass through raw and are validated only once the string ends.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == doc_.size()) return std::unexpected(error_here(std::string(EOF_STRING)));
        unsigned char c = static_cast<unsigned char>(doc_[i_]);
        if (c == '"') {
            keep_raw();
            // The closing quote is consumed before validation, so an invalid UTF-8 error lands
            // just past it.
            ++i_;
            // Raw bytes are checked as a whole once the string is complete.
            if constexpr (Keep)
                if (!unicode::is_valid_utf8(*out))
                    return std::unexpected(error_here(std::string(INVALID_CODE_POINT)));
            return {};
        }
        // The only other stop byte is a control byte; it is consumed first so the error lands just
        // past it.
        if (c != '\\') {
            ++i_;
            return std::unexpected(error_here(std::string(CONTROL_CHAR)));
        }
        // The raw run before the backslash is flushed before the escape's decoded bytes are added,
        // which keeps the output in document order.
        keep_raw();
        ++i_;
        if (i_ == doc_.size()) return std::unexpected(error_here(std::string(EOF_STRING)));
        // The escape letter is consumed, so an invalid escape is reported just past it.
        const char e = doc_[i_++];
        char plain = 0;
        switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return std::unexpected(error_here(std::string(INVALID_ESCAPE)));
        }
        if (e != 'u') {
            if constexpr (Keep) out->push_back(plain);
        } else {
            // On success hex4 leaves i_ just past the four digits.
            auto n = hex4(doc_, i_);
            if (!n) return std::unexpected(n.error());
            // Surrogate rules are checked only for a kept string; a skipped string accepts any
            // four hex digits.
            if constexpr (Keep) {
                // A trailing surrogate with no leading one before it.
                if (*n >= 0xDC00 && *n <= 0xDFFF)
                    return std::unexpected(error_here(std::string(LONE_SURROGATE)));
                if (*n < 0xD800 || *n > 0xDBFF) {
                    push_utf8(*out, *n);
                } else {
                    // A leading surrogate must be followed by \u and a trailing one.
                    for (char want : {'\\', 'u'}) {
                        // Each of the two bytes is consumed before it is compared, so a wrong byte
                        // is reported just past itself.
                        if (i_ == doc_.size())
                            return std::unexpected(error_here(std::string(EOF_STRING)));
                        if (doc_[i_++] != want)
                            return std::unexpected(error_here(std::string(UNEXPECTED_END_HEX)));
                    }
                    auto n2 = hex4(doc_, i_);
                    if (!n2) return std::unexpected(n2.error());
                    // The second escape must be a trailing surrogate; otherwise the error lands
                    // just past its four digits.
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF)
                        return std::unexpected(error_here(std::string(LONE_SURROGATE)));
                    push_utf8(*out, ((static_cast<char32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) +
                                        0x10000);
                }
            }
        }
        // The next raw run starts right after the escape.
        start = i_;
    }
}

// Both entry points expect the opening quote to be consumed already; the string is read up to and
// including its closing quote.
Status Reader::parse_str(std::string& out) { return scan_str<true>(&out); }
Status Reader::ignore_str() { return scan_str<false>(nullptr); }

// ---- Numbers ----------------------------------------------------------------------

namespace {

// Parses a number whose optional '-' has been consumed already (`negative`).
std::expected<Number, Error> parse_number(Reader& r, std::size_t begin, bool negative) {
    // i is a private lookahead; the reader moves only through advance_to, which eats bytes until
    // its index reaches the target, so each error is placed by moving the reader first.
    const std::string_view doc = r.doc();
    std::size_t i = r.index();
    auto advance_to = [&](std::size_t to) {
        while (r.index() < to) r.eat();
    };
    auto at = [&](std::size_t k) -> int {
        return k < doc.size() ? static_cast<unsigned char>(doc[k]) : -1;
    };
    // A lone '-' at end of input.
    if (i == doc.size()) return std::unexpected(r.error_here(std::string(EOF_VALUE)));
    int c = at(i);
    std::uint64_t significand = 0;
    bool overflowed = false;
    // A zero followed by another digit, as in "01", is invalid; the reader stops after the zero
    // and peek_error places the error just past the second digit.
    if (c == '0') {
        ++i;
        int d = at(i);
        if (d >= '0' && d <= '9') {
            advance_to(i);
            return std::unexpected(r.peek_error(std::string(INVALID_NUMBER)));
        }
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        ++i;
        while (at(i) >= '0' && at(i) <= '9') {
            std::uint64_t digit = static_cast<std::uint64_t>(at(i) - '0');
            // Checking before the multiply keeps significand * 10 + digit within UINT64_MAX; once
            // overflowed, the remaining digits are only scanned and the value comes from the text
            // instead.
            if (!overflowed && significand > (UINT64_MAX - digit) / 10) overflowed = true;
            if (!overflowed) significand = significand * 10 + digit;
            ++i;
        }
    } else {
        // A byte that cannot start a number, as in "-x", is consumed so the error lands just past
        // it.
        advance_to(i + 1);
        return std::unexpected(r.error_here(std::string(INVALID_NUMBER)));
    }
    // An integer too large for 64 bits is handled as a float, e.g. 18446744073709551616 is read as
    // a double.
    bool is_float = overflowed;
    if (at(i) == '.') {
        is_float = true;
        ++i;
        std::size_t digits = 0;
        while (at(i) >= '0' && at(i) <= '9') {
            ++i;
            ++digits;
        }
        // A dot with no digits after it: at end of input this is EOF, otherwise invalid number
        // just past the byte that follows the dot.
        if (digits == 0) {
            advance_to(i);
            if (i == doc.size()) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
            return std::unexpected(r.peek_error(std::string(INVALID_NUMBER)));
        }
    }
    if (at(i) == 'e' || at(i) == 'E') {
        is_float = true;
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        // "1e" or "1e+" at end of input: EOF placed at the document size.
        if (i == doc.size()) {
            advance_to(i);
            return std::unexpected(r.error_here(std::string(EOF_VALUE)));
        }
        // A non-digit after the exponent marker or sign is consumed, so the error lands just past
        // it.
        if (!(at(i) >= '0' && at(i) <= '9')) {
            advance_to(i + 1);
            return std::unexpected(r.error_here(std::string(INVALID_NUMBER)));
        }
        while (at(i) >= '0' && at(i) <= '9') ++i;
    }
    // From here on the reader sits just past the number.
    advance_to(i);
    Number n{};
    if (!is_float) {
        if (!negative) {
            n.kind = Number::Kind::PosInt;
            n.pos = significand;
        } else if (significand == 0) {
            n.kind = Number::Kind::Float;  // -0 is the float negative zero
            n.f = -0.0;
        } else if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            n.kind = Number::Kind::NegInt;
            n.neg = significand == static_cast<std::uint64_t>(INT64_MAX) + 1
                        ? INT64_MIN
                        : -static_cast<std::int64_t>(significand);
        } else {
            // Larger negative integers such as -9223372036854775809 become doubles and may lose
            // precision.
            n.kind = Number::Kind::Float;
            n.f = -static_cast<double>(significand);
        }
        return n;
    }
    // The text from begin, sign included, is parsed again as a whole; only an infinite result is
    // rejected, so a value that underflows toward zero is accepted.
    double v = parse_double_c(doc.substr(begin, i - begin));
    if (v == HUGE_VAL || v == -HUGE_VAL)
        return std::unexpected(r.error_here(std::string(OUT_OF_RANGE)));
    n.kind = Number::Kind::Float;
    n.f = v;
    return n;
}

// A number at the current position (whitespace skipped, first byte known to be '-' or a digit).
std::expected<Number, Error> read_number_here(Reader& r) {
    // Precondition: the byte at the index is '-' or a digit, since it is read without a bounds
    // check.
    std::size_t begin = r.index();
    bool negative = false;
    if (r.doc()[begin] == '-') {
        negative = true;
        r.eat();
    }
    return parse_number(r, begin, negative);
}

// Skips a number without range checks (an ignored value is never out of range).
Status ignore_number(Reader& r) {
    // The same grammar as parse_number, checked byte by byte on the reader itself without building
    // a value.
    const std::string_view doc = r.doc();
    auto at = [&](std::size_t k) -> int {
        return k < doc.size() ? static_cast<unsigned char>(doc[k]) : -1;
    };
    if (at(r.index()) == '-') r.eat();
    int c = at(r.index());
    if (c == '0') {
        r.eat();
        int d = at(r.index());
        // After a leading zero, a digit is reported just past itself.
        if (d >= '0' && d <= '9') return std::unexpected(r.peek_error(std::string(INVALID_NUMBER)));
    } else if (c >= '1' && c <= '9') {
        r.eat();
        while (at(r.index()) >= '0' && at(r.index()) <= '9') r.eat();
    } else {
        // A non-digit is consumed when present, so the error lands past it; at end of input it
        // lands at the document size.
        if (c >= 0) r.eat();
        return std::unexpected(r.error_here(std::string(INVALID_NUMBER)));
    }
    if (at(r.index()) == '.') {
        r.eat();
        bool digit = false;
        while (at(r.index()) >= '0' && at(r.index()) <= '9') {
            r.eat();
            digit = true;
        }
        // A dot without digits is reported just past the following byte, or at the document size.
        if (!digit) return std::unexpected(r.peek_error(std::string(INVALID_NUMBER)));
    }
    if (at(r.index()) == 'e' || at(r.index()) == 'E') {
        r.eat();
        if (at(r.index()) == '+' || at(r.index()) == '-') r.eat();
        int d = at(r.index());
        // The exponent's first byte is consumed whether or not it is a digit, so an error lands
        // just past it.
        if (d >= 0) r.eat();
        if (!(d >= '0' && d <= '9'))
            return std::unexpected(r.error_here(std::string(INVALID_NUMBER)));
        while (at(r.index()) >= '0' && at(r.index()) <= '9') r.eat();
    }
    return {};
}

// Builds the "invalid type" error for a value that is not what `expected` names, reading
// scalars whole so the error lands just past them. Containers are not consumed.
Error peek_invalid_type(Reader& r, std::string_view expected) {
    // A malformed literal, string or number reports its own syntax error instead of the type
    // error.
    auto c = r.peek_ws();
    if (!c) return r.peek_error(std::string(EOF_VALUE));
    Error err;
    switch (*c) {
        case 'n':
            r.eat();
            if (auto s = r.parse_ident("ull"); !s) return s.error();
            err = unplaced(invalid_type("null", expected));
            break;
        case 't':
            r.eat();
            if (auto s = r.parse_ident("rue"); !s) return s.error();
            err = unplaced(invalid_type("boolean `true`", expected));
            break;
        case 'f':
            r.eat();
            if (auto s = r.parse_ident("alse"); !s) return s.error();
            err = unplaced(invalid_type("boolean `false`", expected));
            break;
        case '"': {
            r.eat();
            std::string s;
            if (auto st = r.parse_str(s); !st) return st.error();
            err = unplaced(invalid_type("string " + quoted(s), expected));
            break;
        }
        // Containers are left unconsumed, so the offset set below is the position of the bracket
        // itself.
        case '[':
            err = unplaced(invalid_type("sequence", expected));
            break;
        case '{':
            err = unplaced(invalid_type("map", expected));
            break;
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                auto n = read_number_here(r);
                if (!n) return n.error();
                err = unplaced(invalid_type(unexpected_text(*n), expected));
                break;
            }
            // A byte that cannot start any value is reported just past itself.
            return r.peek_error(std::string(EXPECTED_VALUE));
    }
    // Scalars were consumed whole, so this offset is just past the value.
    err.offset = r.index();
    return err;
}

template <class T>
Status read_unsigned(Reader& r, T& out, T max, std::string_view name) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    // Anything but a number gets an "invalid type" error naming the expected type, such as "u32".
    if (*c != '-' && !(*c >= '0' && *c <= '9')) return std::unexpected(peek_invalid_type(r, name));
    auto n = read_number_here(r);
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
        case Number::Kind::PosInt:
            // e.g. 5000000000 as u32 gives "invalid value: integer `5000000000`, expected u32"
            // just past the number.
            if (n->pos > max)
                return std::unexpected(r.error_here("invalid value: " + unexpected_text(*n) +
                                                    ", expected " + std::string(name)));
            out = static_cast<T>(n->pos);
            return {};
        case Number::Kind::NegInt:
            return std::unexpected(r.error_here("invalid value: " + unexpected_text(*n) +
                                                ", expected " + std::string(name)));
        // A fraction, an exponent, -0 or an integer beyond 64 bits is a float and so an invalid
        // type, e.g. "invalid type: floating point `1.5`, expected u32".
        case Number::Kind::Float:
            return std::unexpected(r.error_here(invalid_type(unexpected_text(*n), name)));
    }
    // Reached only if kind holds a value outside the enumeration.
    return {};
}

}  // namespace

Status read_u32(Reader& r, std::uint32_t& out) {
    return read_unsigned<std::uint32_t>(r, out, UINT32_MAX, "u32");
}
Status read_u64(Reader& r, std::uint64_t& out) {
    return read_unsigned<std::uint64_t>(r, out, UINT64_MAX, "u64");
}

// Reads digits directly, since Number holds at most 64 bits; no fraction or exponent is read, and
// it stops at the first non-digit, leaving what follows to the caller.
Status read_u128(Reader& r, u128& out) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    // The '-' is not consumed; peek_error places the error just past it.
    if (*c == '-') return std::unexpected(r.peek_error(std::string(OUT_OF_RANGE)));
    const std::string_view doc = r.doc();
    auto at = [&](std::size_t k) -> int {
        return k < doc.size() ? static_cast<unsigned char>(doc[k]) : -1;
    };
    // The first byte is consumed whatever it is, so each error below lands just past it.
    int d = at(r.index());
    if (d >= 0) r.eat();
    u128 v = 0;
    if (d == '0') {
        int e = at(r.index());
        if (e >= '0' && e <= '9') return std::unexpected(r.peek_error(std::string(INVALID_NUMBER)));
    } else if (d >= '1' && d <= '9') {
        v = static_cast<u128>(d - '0');
        bool overflow = false;
        while (at(r.index()) >= '0' && at(r.index()) <= '9') {
            u128 digit = static_cast<u128>(at(r.index()) - '0');
            r.eat();
            // Once overflow is flagged the remaining digits are still consumed, so the range error
            // lands just past the whole number.
            if (v > (~static_cast<u128>(0) - digit) / 10) overflow = true;
            v = v * 10 + digit;
        }
        if (overflow) return std::unexpected(r.error_here(std::string(OUT_OF_RANGE)));
    } else {
        // e.g. "x" is consumed and reported as an invalid number just past itself.
        return std::unexpected(r.error_here(std::string(INVALID_NUMBER)));
    }
    out = v;
    return {};
}

Status read_bool(Reader& r, bool& out) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    if (*c == 't') {
        r.eat();
        if (auto s = r.parse_ident("rue"); !s) return s;
        out = true;
        return {};
    }
    if (*c == 'f') {
        r.eat();
        if (auto s = r.parse_ident("alse"); !s) return s;
        out = false;
        return {};
    }
    // Anything but true or false gives an invalid-type error expecting "a boolean".
    return std::unexpected(peek_invalid_type(r, "a boolean"));
}

Status read_string(Reader& r, std::string& out) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    // The opening quote is consumed here because parse_str expects to start inside the string.
    if (*c != '"') return std::unexpected(peek_invalid_type(r, "a string"));
    r.eat();
    return r.parse_str(out);
}

// Returns false after consuming a null, and true when anything else or nothing follows; in that
// case only whitespace is consumed.
std::expected<bool, Error> read_null(Reader& r) {
    auto c = r.peek_ws();
    if (c && *c == 'n') {
        r.eat();
        if (auto s = r.parse_ident("ull"); !s) return std::unexpected(s.error());
        return false;
    }
    return true;
}

// Skips whitespace and consumes c only when it is the next byte.
bool take_char(Reader& r, char c) {
    auto got = r.peek_ws();
    if (!got || *got != static_cast<unsigned char>(c)) return false;
    r.eat();
    return true;
}

// Matches only a key whose raw bytes equal key exactly, so an escaped spelling returns false; when
// the opening quote matched but the rest did not, that quote stays consumed.
bool take_key(Reader& r, std::string_view key) {
    if (!take_char(r, '"')) return false;
    const std::string_view doc = r.doc();
    const std::size_t i = r.index();
    // The size check comes before doc[i + key.size()] and keeps that index inside the document.
    if (doc.substr(i, key.size()) != key || i + key.size() >= doc.size() ||
        doc[i + key.size()] != '"')
        return false;
    // Moves the reader past the closing quote, then requires the colon.
    r.move_to(doc, i + key.size() + 1);
    return take_char(r, ':');
}

// Succeeds only for a string with no escapes and no control bytes whose raw bytes are valid UTF-8;
// everything else returns false with just the opening quote consumed.
bool take_plain_string(Reader& r, std::string& out) {
    if (!take_char(r, '"')) return false;
    const std::string_view doc = r.doc();
    const std::size_t start = r.index();
    std::size_t i = start;
    while (i + 8 <= doc.size() && !ends_plain_run(doc.data() + i)) i += 8;
    while (i < doc.size() && doc[i] != '"' && doc[i] != '\\' &&
           static_cast<unsigned char>(doc[i]) >= 0x20)
        ++i;
    if (i == doc.size() || doc[i] != '"') return false;
    out.assign(doc.substr(start, i - start));
    if (!unicode::is_valid_utf8(out)) return false;
    r.move_to(doc, i + 1);
    return true;
}

// Accepts only a plain non-negative integer of at most 19 digits, which always fits since
// 9999999999999999999 is below UINT64_MAX; a '-' makes it return false.
bool take_plain_u64(Reader& r, std::uint64_t& out) {
    auto c = r.peek_ws();
    if (!c || *c < '0' || *c > '9') return false;
    const std::string_view doc = r.doc();
    std::size_t i = r.index();
    std::uint64_t v = 0;
    const std::size_t first = i;
    // The loop stops after 20 digits, which is enough for the length check below to reject the
    // number without reading the rest of it.
    while (i < doc.size() && doc[i] >= '0' && doc[i] <= '9' && i - first < 20)
        v = v * 10 + static_cast<std::uint64_t>(doc[i++] - '0');
    const std::size_t digits = i - first;
    // A leading zero, a twentieth digit, a fraction or an exponent: the full decoder's.
    if (digits > 19 || (doc[first] == '0' && digits > 1)) return false;
    if (i < doc.size() && (doc[i] == '.' || doc[i] == 'e' || doc[i] == 'E')) return false;
    out = v;
    r.move_to(doc, i);
    return true;
}

// Iterative, so a deeply nested value that is only skipped cannot exhaust the stack.
Status skip_value(Reader& r) {
    // frames holds the open containers outside the innermost one, and enclosing holds the
    // innermost container while a value inside it is being read.
    std::vector<unsigned char> frames;
    std::optional<unsigned char> enclosing;
    for (;;) {
        auto c = r.peek_ws();
        if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
        std::optional<unsigned char> frame;
        switch (*c) {
            case 'n':
                r.eat();
                if (auto s = r.parse_ident("ull"); !s) return s;
                break;
            case 't':
                r.eat();
                if (auto s = r.parse_ident("rue"); !s) return s;
                break;
            case 'f':
                r.eat();
                if (auto s = r.parse_ident("alse"); !s) return s;
                break;
            case '"':
                r.eat();
                if (auto s = r.ignore_str(); !s) return s;
                break;
            case '[':
            case '{':
                // Opening a container pushes the previous innermost one, so the depth lives in
                // frames rather than on the call stack.
                if (enclosing) frames.push_back(*enclosing);
                enclosing.reset();
                r.eat();
                frame = *c;
                break;
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    if (auto s = ignore_number(r); !s) return s;
                    break;
                }
                return std::unexpected(r.peek_error(std::string(EXPECTED_VALUE)));
        }
        bool accept_comma;
        unsigned char cur;
        // Just after an opening bracket, the next byte is a first element or the closing bracket,
        // so a comma is not accepted.
        if (frame) {
            accept_comma = false;
            cur = *frame;
        } else if (enclosing) {
            accept_comma = true;
            cur = *enclosing;
            enclosing.reset();
        } else if (!frames.empty()) {
            accept_comma = true;
            cur = frames.back();
            frames.pop_back();
        } else {
            return {};
        }
        for (;;) {
            auto p = r.peek_ws();
            if (!p)
                return std::unexpected(
                    r.peek_error(std::string(cur == '[' ? EOF_LIST : EOF_OBJECT)));
            // A comma ends this step; the next element, or for an object the next key and colon,
            // is read below.
            if (*p == ',' && accept_comma) {
                r.eat();
                break;
            }
            bool closes = (*p == ']' && cur == '[') || (*p == '}' && cur == '{');
            if (!closes) {
                // Right after an opening bracket, any byte other than its closing bracket starts
                // the first element.
                if (accept_comma)
                    return std::unexpected(r.peek_error(
                        std::string(cur == '[' ? EXPECTED_LIST_COMMA : EXPECTED_OBJECT_COMMA)));
                break;
            }
            r.eat();
            // Closing the outermost container finishes the skip; otherwise the outer container
            // becomes current and expects a comma or its own close.
            if (frames.empty()) return {};
            cur = frames.back();
            frames.pop_back();
            accept_comma = true;
        }
        // In an object every value is preceded by a string key and a colon, both checked and
        // skipped here.
        if (cur == '{') {
            auto p = r.peek_ws();
            if (!p) return std::unexpected(r.peek_error(std::string(EOF_OBJECT)));
            if (*p != '"') return std::unexpected(r.peek_error(std::string(KEY_MUST_BE_STRING)));
            r.eat();
            if (auto s = r.ignore_str(); !s) return s;
            p = r.peek_ws();
            if (!p) return std::unexpected(r.peek_error(std::string(EOF_OBJECT)));
            if (*p != ':') return std::unexpected(r.peek_error(std::string(EXPECTED_COLON)));
            r.eat();
        }
        enclosing = cur;
    }
}

// ---- Containers -------------------------------------------------------------------

namespace {

// Object members: the next key, or none at the closing brace (left unconsumed).
std::expected<bool, Error> next_key(Reader& r, bool& first, std::string& key) {
    // first is true until the first member; '}' returns false in any position without being
    // consumed, leaving it to end_map.
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_OBJECT)));
    if (*c == '}') return false;
    // After the first member a comma is required before each key.
    if (*c == ',' && !first) {
        r.eat();
        c = r.peek_ws();
    } else if (!first) {
        return std::unexpected(r.peek_error(std::string(EXPECTED_OBJECT_COMMA)));
    }
    first = false;
    // A comma at end of input.
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    if (*c == '"') {
        r.eat();
        if (auto s = r.parse_str(key); !s) return std::unexpected(s.error());
        return true;
    }
    // A '}' right after a comma is a trailing comma.
    if (*c == '}') return std::unexpected(r.peek_error(std::string(TRAILING_COMMA)));
    return std::unexpected(r.peek_error(std::string(KEY_MUST_BE_STRING)));
}

Status object_colon(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_OBJECT)));
    if (*c != ':') return std::unexpected(r.peek_error(std::string(EXPECTED_COLON)));
    r.eat();
    return {};
}

// Once the body succeeds, next_key has stopped at '}' and this consumes it; after a failed body it
// still runs so that a '}' already reached is consumed before the error is placed.
Status end_map(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_OBJECT)));
    if (*c == '}') {
        r.eat();
        return {};
    }
    if (*c == ',') return std::unexpected(r.peek_error(std::string(TRAILING_COMMA)));
    return std::unexpected(r.peek_error(std::string(TRAILING_CHARS)));
}

// Array elements: whether another element follows.
std::expected<bool, Error> has_next_element(Reader& r, bool& first) {
    // The first element needs no comma; any byte but ']' returns true unconsumed, so the element
    // reader reports what is wrong with it.
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_LIST)));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c == ',') {
        r.eat();
        auto d = r.peek_ws();
        if (!d) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
        // A comma followed directly by ']' is a trailing comma.
        if (*d == ']') return std::unexpected(r.peek_error(std::string(TRAILING_COMMA)));
        return true;
    }
    return std::unexpected(r.peek_error(std::string(EXPECTED_LIST_COMMA)));
}

Status end_seq(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_LIST)));
    if (*c == ']') {
        r.eat();
        return {};
    }
    // Reached when more elements follow than were read, as for a record array with extra elements:
    // in "[1,2,3]" for two fields the comma is consumed and the error lands just past the 3.
    if (*c == ',') {
        r.eat();
        auto d = r.peek_ws();
        if (d && *d == ']') return std::unexpected(r.peek_error(std::string(TRAILING_COMMA)));
        return std::unexpected(r.peek_error(std::string(TRAILING_CHARS)));
    }
    return std::unexpected(r.peek_error(std::string(TRAILING_CHARS)));
}

// The container's own outcome wins over the closing check; the closing check still runs
// first, so an unplaced error lands past the closing bracket.
Status finish(Reader& r, Status body, Status (*closing)(Reader&)) {
    // The closing check runs even when the body failed, and any error it reports is discarded in
    // that case.
    Status end = closing(r);
    if (!body) return r.place(std::move(body));
    if (!end) return end;
    return {};
}

}  // namespace

// on_entry is called with the reader on the member's value and must consume it; the key is moved
// into it; expected names the type for an invalid-type error.
Status read_map(Reader& r, const std::function<Status(Reader&, std::string&&)>& on_entry,
                std::string_view expected) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    if (*c != '{') return std::unexpected(peek_invalid_type(r, expected));
    r.eat();
    auto body = [&]() -> Status {
        bool first = true;
        for (;;) {
            std::string key;
            auto more = next_key(r, first, key);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            if (auto s = object_colon(r); !s) return s;
            if (auto s = on_entry(r, std::move(key)); !s) return s;
        }
    }();
    return finish(r, std::move(body), end_map);
}

// on_element is called with the reader on the element and must consume it.
Status read_seq(Reader& r, const std::function<Status(Reader&)>& on_element,
                std::string_view expected) {
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    if (*c != '[') return std::unexpected(peek_invalid_type(r, expected));
    r.eat();
    auto body = [&]() -> Status {
        bool first = true;
        for (;;) {
            auto more = has_next_element(r, first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            if (auto s = on_element(r); !s) return s;
        }
    }();
    return finish(r, std::move(body), end_seq);
}

Status read_record(Reader& r, const RecordSpec& record,
                   const std::function<Status(Reader&, std::size_t)>& read_field) {
    auto struct_name = [&] { return "struct " + std::string(record.name); };
    auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_error(std::string(EOF_VALUE)));
    if (*c == '[') {
        r.eat();
        auto body = [&]() -> Status {
            bool first = true;
            bool ended = false;
            // The array form takes fields in order; once the array ends, the remaining fields are
            // only checked and no more elements are read.
            for (std::size_t i = 0; i < record.fields.size(); ++i) {
                if (!ended) {
                    auto more = has_next_element(r, first);
                    if (!more) return std::unexpected(more.error());
                    ended = !*more;
                }
                if (ended) {
                    // A missing trailing field with Presence::Default is skipped; any other
                    // missing field is a length error, e.g. three fields and "[1]" where field 1
                    // is not Default gives "invalid length 1, expected struct X with 3 elements",
                    // placed past ']'.
                    if (record.fields[i].presence == Presence::Default) continue;
                    return std::unexpected(unplaced(
                        "invalid length " + std::to_string(i) + ", expected " + struct_name() +
                        " with " + std::to_string(record.fields.size()) + " elements"));
                }
                // read_field gets the field's index and must consume its value.
                if (auto s = read_field(r, i); !s) return s;
            }
            return {};
        }();
        return finish(r, std::move(body), end_seq);
    }
    if (*c == '{') {
        r.eat();
        std::uint64_t seen = 0;  // records have far fewer than 64 fields
        auto body = [&]() -> Status {
            bool first = true;
            std::string key;
            for (;;) {
                auto more = next_key(r, first, key);
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                // A linear search by name; idx equal to the field count means the key is unknown.
                std::size_t idx = record.fields.size();
                for (std::size_t i = 0; i < record.fields.size(); ++i)
                    if (record.fields[i].name == key) {
                        idx = i;
                        break;
                    }
                // A repeated known key fails before its colon is read; finish then places the
                // error at the position the reader has reached.
                if (idx < record.fields.size() && (seen >> idx & 1))
                    return std::unexpected(
                        unplaced("duplicate field `" + std::string(record.fields[idx].name) + "`"));
                if (auto s = object_colon(r); !s) return s;
                if (idx == record.fields.size()) {
                    // An unknown key's value is skipped, so extra members are accepted.
                    if (auto s = skip_value(r); !s) return s;
                    continue;
                }
                seen |= std::uint64_t{1} << idx;
                if (auto s = read_field(r, idx); !s) return s;
            }
            // Runs after next_key stops at '}', so finish consumes that brace and a missing-field
            // error lands just past it.
            for (std::size_t i = 0; i < record.fields.size(); ++i)
                if (!(seen >> i & 1) && record.fields[i].presence == Presence::Required)
                    return std::unexpected(
                        unplaced("missing field `" + std::string(record.fields[i].name) + "`"));
            return {};
        }();
        return finish(r, std::move(body), end_map);
    }
    // Neither bracket: an invalid-type error expecting "struct " and the record's name.
    return std::unexpected(peek_invalid_type(r, struct_name()));
}

std::expected<void, std::string> decode_document(std::string_view doc,
                                                 const std::function<Status(Reader&)>& read_top) {
    Reader r(doc);
    Status s = read_top(r);
    if (s) {
        // A value followed by any non-whitespace byte fails with trailing characters, just past
        // that byte.
        if (r.peek_ws()) s = std::unexpected(r.peek_error(std::string(TRAILING_CHARS)));
    }
    if (s) return {};
    // Places any error that still has no offset at the reader's final position.
    s = r.place(std::move(s));
    const std::size_t p = std::min(*s.error().offset, doc.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < p; ++k)
        if (doc[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    return std::unexpected(s.error().message + " at line " + std::to_string(line) + " column " +
                           std::to_string(p - line_start));
}

// ---- Texts --------------------------------------------------------------------------

std::string float_text(double v) {
    // Zero is handled first so that negative zero keeps its sign in the text.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // to_chars with a format but no precision gives the shortest digits that read back as the same
    // double, e.g. "1.2345e+02".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool neg = false;
    if (sci.front() == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, epos))
        if (ch != '.') digits.push_back(ch);
    // atoi takes the exponent's sign and leading zeros, e.g. "+02" gives 2 and "-05" gives -5.
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    // digits d1 d2 ... dn mean d1.d2...dn × 10^exp.
    std::string out = neg ? "-" : "";
    const int n = static_cast<int>(digits.size());
    // A negative exponent puts zeros after "0.", e.g. 1.5e-02 gives "0.015".
    if (exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return out;
}

}  // namespace qhv::json
