// Strict JSON: a pull reader with exact error messages and positions, record decoding
// driven by field tables, and a writer (compact or pretty).
//
// The reader trusts nothing: documents come from the release host and from files a user
// may have edited. It reports the first fault as "{message} at line {L} column {C}" and
// builds no partial value. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qhv::json {

__extension__ typedef unsigned __int128 u128;

struct Error {
    std::string message;
    // Byte offset P the message is placed at; empty until the enclosing value places it.
    std::optional<std::size_t> offset;
};
using Status = std::expected<void, Error>;

class Reader {
public:
    explicit Reader(std::string_view doc) : doc_(doc) {}

    std::string_view doc() const { return doc_; }
    std::size_t index() const { return i_; }
    // Goes on reading in `doc` at `index`: a caller that feeds a long document through a
    // buffer slides it between two values. The reader keeps no other view of its text.
    void move_to(std::string_view doc, std::size_t index) {
        doc_ = doc;
        i_ = index;
    }

    // Skips whitespace (space, tab, line feed, carriage return) and peeks; none at the end.
    std::optional<unsigned char> peek_ws();
    void eat() { ++i_; }

    // A syntax error placed just past the current byte / at the current index.
    Error peek_error(std::string message) const;
    Error error_here(std::string message) const;
    // Places a not-yet-placed error at the current index.
    Status place(Status s) const;

    // Low-level pieces used by the decoders below.
    Status parse_ident(std::string_view rest);
    // After the opening quote: the unescaped, UTF-8-validated text.
    Status parse_str(std::string& out);
    // After the opening quote: skipped with escapes checked but no UTF-8 validation.
    Status ignore_str();

private:
    template <bool Keep>
    Status scan_str(std::string* out);

    std::string_view doc_;
    std::size_t i_ = 0;
};

// Value decoders. Each reads one value at the current position (whitespace first) and
// fails with the reader's messages; `expected` names the type in "invalid type" messages.
Status read_string(Reader& r, std::string& out);
Status read_u32(Reader& r, std::uint32_t& out);
Status read_u64(Reader& r, std::uint64_t& out);
Status read_u128(Reader& r, u128& out);
Status read_bool(Reader& r, bool& out);
// Any well-formed value, dropped.
Status skip_value(Reader& r);
// null gives false (value consumed); anything else gives true with nothing consumed.
std::expected<bool, Error> read_null(Reader& r);
// null gives none; anything else is read by read(reader, T&).
template <class T, class Read>
Status read_optional(Reader& r, std::optional<T>& out, Read read) {
    auto present = read_null(r);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) {
        out.reset();
        return {};
    }
    T value{};
    if (auto s = read(r, value); !s) return s;
    out = std::move(value);
    return {};
}

// Fast paths for records in their usual shape, for long lists of them. Each takes its token
// (white space first) only in its plainest form, and then gives what the decoders above
// would; otherwise it returns false, the position left anywhere: the caller goes back and
// decodes the record in full.
// The character c.
bool take_char(Reader& r, char c);
// The object key "key", with no escape, and its colon.
bool take_key(Reader& r, std::string_view key);
// A string with no escape and no control character, valid UTF-8.
bool take_plain_string(Reader& r, std::string& out);
// A non-negative integer of at most 19 digits (no fraction, no exponent).
bool take_plain_u64(Reader& r, std::uint64_t& out);

// An object whose keys are texts; on_entry reads the value of each key in document order.
Status read_map(Reader& r, const std::function<Status(Reader&, std::string&& key)>& on_entry,
                std::string_view expected = "a map");
// An array; on_element reads each element.
Status read_seq(Reader& r, const std::function<Status(Reader&)>& on_element,
                std::string_view expected = "a sequence");

// Records: written as an object (keys in any order, unknown keys skipped) or as an array
// of the field values in declaration order.
enum class Presence {
    Required,  // absent: "missing field" / "invalid length"
    Default,   // absent in either form: the field keeps its default
    Optional,  // absent in object form: keeps its default; in array form it is required
};
struct FieldSpec {
    std::string_view name;
    Presence presence = Presence::Required;
};
struct RecordSpec {
    std::string_view name;  // "Manifest": messages say "struct Manifest"
    std::span<const FieldSpec> fields;
};
// read_field(reader, i) reads the value of field i.
Status read_record(Reader& r, const RecordSpec& record,
                   const std::function<Status(Reader&, std::size_t)>& read_field);

// A whole document: read_top reads the one value, then only whitespace may follow.
// The error is "{message} at line {L} column {C}".
std::expected<void, std::string> decode_document(std::string_view doc,
                                                 const std::function<Status(Reader&)>& read_top);

// The value of `key` in the object `doc`, read by `read(reader, T&)`: none when the key is
// missing; of a repeated key the first counts; other keys are skipped. Fails with the
// document's error (a document that is not an object, or a value that `read` refuses).
template <class T, class Read>
std::expected<std::optional<T>, std::string> decode_map_entry(std::string_view doc,
                                                              std::string_view key, Read read) {
    std::optional<T> value;
    auto decoded = decode_document(doc, [&](Reader& r) -> Status {
        return read_map(r, [&](Reader& rr, std::string&& k) -> Status {
            if (k != key || value) return skip_value(rr);
            T v{};
            if (auto s = read(rr, v); !s) return s;
            value = std::move(v);
            return {};
        });
    });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return value;
}

// Shortest round-trip decimal of a double, always with a decimal point, never an exponent.
std::string float_text(double v);
// The quoted (debug) form of a text: "..." with \\ \" \t \r \n \0 and \u{x} escapes.
std::string quoted(std::string_view text);

// Writer. Strings get minimal escaping: \" \\ \b \t \n \f \r, other controls as \u00xx,
// everything else (non-ASCII, '/') unchanged.
class Writer {
public:
    enum class Style { Compact, Pretty };  // Pretty: two-space indent, "key": value
    explicit Writer(Style style = Style::Compact) : style_(style) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& number(std::uint64_t v);
    Writer& number(u128 v);
    Writer& boolean(bool v);
    Writer& null();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    Writer& open(char bracket);
    Writer& close(char bracket);
    void before_value();
    void newline_indent();

    Style style_;
    std::string out_;
    std::string nonempty_;  // one flag per open container: has it a member yet
    bool after_key_ = false;
};

// Appends `s` as a JSON string literal, quotes included.
void append_escaped(std::string& out, std::string_view s);
// `s` as a JSON string literal, quotes included.
inline std::string literal(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}
std::string u128_text(u128 v);

}  // namespace qhv::json
