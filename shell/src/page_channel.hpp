// The texts of the invoke channel and of events, as the shell reads and writes them. Private
// to the shell.
//
// A call reaches the shell as one JSON text {"cmd": name, "args": value}, written by the
// page's API script. It is read with the project's strict reader, so every string keeps its
// whole length: a NUL inside a name or an address stays part of it. Each answer and each
// event goes back as one JSON text that the page's script parses in the page's own world,
// so the page sees an answer's keys in the order the back end wrote them.
//
// Pure; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qhv/shell/app.hpp"

namespace qhv::shell::detail {

struct PageCall {
    std::string command;
    std::string args_json;  // the argument value as sent; "{}" when absent or null
};

// The call's text; fails with the reader's complaint.
std::expected<PageCall, std::string> parse_page_call(std::string_view text);

// The text the page gets for an answer: {"ok":true,"value":<the JSON as written>} or
// {"ok":false,"error":<text>}. A value that is not one well-formed JSON text in UTF-8 becomes
// the error "the answer is not valid JSON"; an error text that is not UTF-8 has its broken
// sequences replaced.
std::string answer_text(const Answer& answer);

// Arguments of a shell command: the value of `key` in the argument object when it is there
// with that type; none for anything else, a malformed object included.
std::optional<std::string> string_arg(std::string_view args_json, std::string_view key);
std::optional<bool> bool_arg(std::string_view args_json, std::string_view key);
// Any value, as its JSON text.
std::optional<std::string> json_arg(std::string_view args_json, std::string_view key);

// The text of an event for the page: {"event":<name>,"payload":<payload JSON>}.
std::string event_text(std::string_view name, std::string_view payload_json);

}  // namespace qhv::shell::detail
