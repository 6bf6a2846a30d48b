// JSON writer and the quoted (debug) form of texts.
#include "json_text.hpp"
#include "qhv/base/json.hpp"
#include "qhv/base/unicode.hpp"

namespace qhv::json {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        while (i + 8 <= s.size() && !ends_plain_run(s.data() + i)) i += 8;
        // The skip can land exactly on the end, and s[i] must not be read there.
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the pending plain run, and moves start past the byte that is escaped here.
        out.append(s.substr(start, i - start));
        start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0xf]);
        }
    }
    // Flushes the tail; an empty s gives just two quotes.
    out.append(s.substr(start));
    out.push_back('"');
}

// Fills buf from its end, least significant digit first; 2^128-1 has 39 digits, so 40 bytes fit.
// Example: 120 yields '0', '2', then '1' going backwards, so "120". Zero is handled first because
// the loop would write no digit.
std::string u128_text(u128 v) {
    if (v == 0) return "0";
    char buf[40];
    char* p = buf + sizeof buf;
    while (v) {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    return std::string(p, buf + sizeof buf);
}

void Writer::newline_indent() {
    out_.push_back('\n');
    // Two spaces for each container still open.
    out_.append(nonempty_.size() * 2, ' ');
}

// nonempty_ holds one entry per open container, set to 1 once it holds a value. A value right
// after a key takes no comma or newline, and a top-level value takes neither. Pretty [1,2] comes
// out as "[\n  1,\n  2\n]".
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (nonempty_.empty()) return;
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = 1;
    if (style_ == Style::Pretty) newline_indent();
}

Writer& Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    nonempty_.push_back(0);
    return *this;
}

Writer& Writer::close(char bracket) {
    // Pops before indenting, so the closing bracket lines up with its opener; an empty container
    // stays "[]" with no newline. A matching open must come first, since back() needs a non-empty
    // stack.
    const bool had = nonempty_.back();
    nonempty_.pop_back();
    if (had && style_ == Style::Pretty) newline_indent();
    out_.push_back(bracket);
    return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
    before_value();
    append_escaped(out_, k);
    out_ += style_ == Style::Pretty ? ": " : ":";
    // Makes the next value skip the separator, so "key": value stays on one line.
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
    return *this;
}

Writer& Writer::number(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::number(u128 v) {
    before_value();
    out_ += u128_text(v);
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

std::string quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        bool valid = false;
        const char32_t c = unicode::next_code_point(text, i, valid);
        if (!valid) {
            // Only reached for texts that are not UTF-8 (paths); keep them displayable.
            out += "\xEF\xBF\xBD";
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (unicode::needs_debug_escape(c)) {
            char buf[8];
            char* p = buf + sizeof buf;
            char32_t v = c;
            // The eight-byte buf holds up to eight hex digits, more than any code point needs.
            do {
                *--p = HEX[v & 0xf];
                v >>= 4;
            } while (v);
            out += "\\u{";
            out.append(p, buf + sizeof buf);
            out += '}';
        } else {
            // Copies the code point's own bytes, from at to the index next_code_point advanced to.
            out.append(text.substr(at, i - at));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace qhv::json
