/*
 * Converts between the page's JSON texts and the shell's values. parse_page_call splits an
 * incoming call into its command name and its raw argument text, and the *_arg helpers pull single
 * fields out of that text. answer_text and event_text write the replies and events that the page
 * scripts read.
 */
#include "page_channel.hpp"

#include <array>

#include "qhv/base/json.hpp"
#include "qhv/base/unicode.hpp"

namespace qhv::shell::detail {
namespace {

// The next value's JSON text, as it stands in the document.
json::Status read_raw(json::Reader& r, std::string& out) {
    r.peek_ws();
    // Whitespace is skipped before the start is taken, so the copied text begins at the value
    // itself.
    const std::size_t start = r.index();
    if (auto s = json::skip_value(r); !s) return s;
    out.assign(r.doc().substr(start, r.index() - start));
    return {};
}

// The value of `key` in the object `args_json`, read by `read`; none when the key is missing,
// its value has another type or the object is malformed.
template <class T, class Read>
std::optional<T> arg(std::string_view args_json, std::string_view key, Read read) {
    auto value = json::decode_map_entry<T>(args_json, key, read);
    if (!value) return std::nullopt;
    return std::move(*value);
}

bool is_json_text(std::string_view text) {
    return unicode::is_valid_utf8(text) &&
           json::decode_document(text, [](json::Reader& r) { return json::skip_value(r); });
}

}  // namespace

std::expected<PageCall, std::string> parse_page_call(std::string_view text) {
    static constexpr std::array<json::FieldSpec, 2> FIELDS = {{
        {"cmd", json::Presence::Required},
        {"args", json::Presence::Default},
    }};
    static constexpr json::RecordSpec RECORD{"PageCall", FIELDS};
    PageCall call;
    auto decoded = json::decode_document(text, [&](json::Reader& r) {
        return json::read_record(r, RECORD, [&](json::Reader& rr, std::size_t field) {
            // Field 0 is cmd, read as a string; args is kept as raw JSON text for the per-command
            // helpers.
            return field == 0 ? json::read_string(rr, call.command) : read_raw(rr, call.args_json);
        });
    });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // An absent args leaves the text empty; that and an explicit null both become "{}", so the arg
    // helpers always receive an object text.
    if (call.args_json.empty() || call.args_json == "null") call.args_json = "{}";
    return call;
}

std::string answer_text(const Answer& answer) {
    std::string out;
    // A success is wrapped as the value only when it is valid UTF-8 and a single JSON value.
    // Otherwise the page gets ok false: a fixed message for a success that is not JSON, or the
    // error text made valid UTF-8 for a failure.
    if (answer && is_json_text(*answer)) {
        out.reserve(answer->size() + 20);
        out += R"({"ok":true,"value":)";
        out += *answer;
        out += '}';
        return out;
    }
    out += R"({"ok":false,"error":)";
    json::append_escaped(out, answer ? std::string("the answer is not valid JSON")
                                     : unicode::lossy_utf8(answer.error()));
    out += '}';
    return out;
}

std::optional<std::string> string_arg(std::string_view args_json, std::string_view key) {
    return arg<std::string>(args_json, key, json::read_string);
}

std::optional<bool> bool_arg(std::string_view args_json, std::string_view key) {
    return arg<bool>(args_json, key, json::read_bool);
}

std::optional<std::string> json_arg(std::string_view args_json, std::string_view key) {
    return arg<std::string>(args_json, key, read_raw);
}

std::string event_text(std::string_view name, std::string_view payload_json) {
    std::string out = R"({"event":)";
    json::append_escaped(out, name);
    out += R"(,"payload":)";
    // An empty payload is sent as null, so the event text stays valid JSON.
    out += payload_json.empty() ? std::string_view("null") : payload_json;
    out += '}';
    return out;
}

}  // namespace qhv::shell::detail
