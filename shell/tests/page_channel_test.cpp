/*
 * Tests the helpers that carry messages between the page and the shell. parse_page_call splits a
 * JSON call into a command name and the raw text of its arguments. answer_text and event_text wrap
 * results and events as JSON for the page. string_arg, bool_arg and json_arg read one typed field
 * from the argument text. Most tests run a table of cases under SCOPED_TRACE so a failure names
 * its input. Error texts are compared word for word, including the line and column where parsing
 * stopped.
 */
#include "page_channel.hpp"

#include <gtest/gtest.h>

#include "qhv/base/json.hpp"

namespace qhv::shell::detail {
namespace {

using namespace std::string_literals;

TEST(ParsePageCall, KeepsNamesWholeAndArgumentsAsSent) {
    // Each case gives the raw message, the decoded command name and the argument text expected
    // back.
    struct Case {
        std::string text;
        std::string command;
        std::string args_json;
    } cases[] = {
        {R"({"cmd":"get_status","args":{}})", "get_status", "{}"},
        {R"({"cmd":"get_status\u0000anything","args":{"path":"/a\u0000/b"}})",
         "get_status\0anything"s, R"({"path":"/a\u0000/b"})"},
        {R"({"args": [1, {"b": "\u00e9"}] , "cmd":"x"})", "x", R"([1, {"b": "\u00e9"}])"},
        {R"({"cmd":"opener:open_url"})", "opener:open_url", "{}"},
        {R"({"cmd":"launch_game","args":null})", "launch_game", "{}"},
        {R"({"cmd":"\u00e9t\u00e9","other":[{}],"args":7})", "\xc3\xa9t\xc3\xa9", "7"},
    };
    // Field order and unknown fields such as "other" do not matter, as the last case shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto call = parse_page_call(c.text);
        // The parse error is printed so a failing case shows why it was refused.
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(call->command, c.command);
        EXPECT_EQ(call->args_json, c.args_json);
    }
}

// Each refusal is checked by its exact message, such as the duplicate `cmd` reported at column 16
// or empty input at column 0.
TEST(ParsePageCall, RefusesWhatIsNotACall) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"args":{}})", "missing field `cmd` at line 1 column 11"},
        {R"({"cmd":1})", "invalid type: integer `1`, expected a string at line 1 column 8"},
        {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd` at line 1 column 16"},
        {R"({"cmd":"a"} {})", "trailing characters at line 1 column 13"},
        {R"("get_status")",
         "invalid type: string \"get_status\", expected struct PageCall at line 1 column 12"},
        {R"({"cmd":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
        {"{\"cmd\":\"a\0b\"}"s,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        {R"({"cmd":"a","args":[1,}})", "expected value at line 1 column 22"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        // The input is printed quoted so that cases with a NUL byte show readably in the trace.
        SCOPED_TRACE(json::quoted(c.text));
        auto call = parse_page_call(c.text);
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error(), c.error);
    }
}

// The nesting is a million levels deep, so a parser that used the call stack for each level would
// crash here instead of failing an assertion.
TEST(ParsePageCall, TakesArgumentsNestedDeeperThanAnyStack) {
    constexpr std::size_t DEPTH = 1'000'000;
    const std::string args = std::string(DEPTH, '[') + std::string(DEPTH, ']');
    auto call = parse_page_call(R"({"cmd":"get_status","args":)" + args + "}");
    ASSERT_TRUE(call) << call.error();
    // The two million brackets come back unchanged as the argument text.
    EXPECT_EQ(call->args_json, args);
}

TEST(AnswerText, CarriesTheAnswerAsWrittenAndErrorsWhole) {
    struct Case {
        // An Answer holds either a JSON value text or an error string.
        Answer answer;
        // A value is placed after "value": as written; an error is escaped into "error". A value
        // that is not exactly one valid JSON text becomes a fixed error, as the rows with "1 2"
        // and an empty text show.
        std::string text;
    } cases[] = {
        {R"({"url":"https://a.org/launcher/","digest":"00"})",
         R"({"ok":true,"value":{"url":"https://a.org/launcher/","digest":"00"}})"},
        {"null", R"({"ok":true,"value":null})"},
        {R"("/games/Quorvalen Halvordine")",
         R"({"ok":true,"value":"/games/Quorvalen Halvordine"})"},
        {std::unexpected("command get_status\0anything not found"s),
         R"({"ok":false,"error":"command get_status\u0000anything not found"})"},
        {std::unexpected("a \"quoted\"\nline"s), R"({"ok":false,"error":"a \"quoted\"\nline"})"},
        // Broken UTF-8 in an error text is replaced; the page still gets the text.
        {std::unexpected("no folder /tmp/\xff"s),
         "{\"ok\":false,\"error\":\"no folder /tmp/\xef\xbf\xbd\"}"},
        // A value that is not one JSON text never reaches the page's parser.
        {R"({"a":)", R"({"ok":false,"error":"the answer is not valid JSON"})"},
        {"1 2", R"({"ok":false,"error":"the answer is not valid JSON"})"},
        {"", R"({"ok":false,"error":"the answer is not valid JSON"})"},
        {"\"\xff\"", R"({"ok":false,"error":"the answer is not valid JSON"})"},
    };
    for (const auto& c : cases) {
        // The trace shows the value text or the error text, whichever the case holds.
        SCOPED_TRACE(json::quoted(c.answer ? *c.answer : c.answer.error()));
        EXPECT_EQ(answer_text(c.answer), c.text);
    }
}

TEST(ShellArguments, ReadTheKeyWithItsTypeOrNothing) {
    const std::string args =
        R"({"url":"https://a.org/\u0000https://b.org/","directory":true,"title":7,)"
        R"("payload":{"z":1, "a":[null]}})";
    // string_arg decodes escapes, so the NUL byte inside the URL is returned as one.
    EXPECT_EQ(string_arg(args, "url"), "https://a.org/\0https://b.org/"s);
    // A key of the wrong type gives nullopt, just as a missing key does.
    EXPECT_EQ(string_arg(args, "title"), std::nullopt);
    EXPECT_EQ(string_arg(args, "missing"), std::nullopt);
    EXPECT_EQ(bool_arg(args, "directory"), true);
    EXPECT_EQ(bool_arg(args, "url"), std::nullopt);
    EXPECT_EQ(json_arg(args, "payload"), R"({"z":1, "a":[null]})");
    // json_arg returns the raw text of any type, so a number comes back as "7".
    EXPECT_EQ(json_arg(args, "title"), "7");
    // Argument texts that are not one object, such as an empty text, an array, a string, an
    // unfinished object or null, give nullopt and do not throw.
    for (const std::string bad : {"", "[]", R"("url")", R"({"url":"x")", "null"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(string_arg(bad, "url"), std::nullopt);
    }
}

TEST(EventText, EscapesTheNameAndKeepsThePayload) {
    // The payload is placed into the event as written, and the name is written as a JSON string.
    EXPECT_EQ(event_text("progress", R"({"phase":"done","done_bytes":1})"),
              R"({"event":"progress","payload":{"phase":"done","done_bytes":1}})");
    // The name's NUL byte and quotes are escaped, and an empty payload becomes null.
    EXPECT_EQ(event_text("ping\0\"x\""s, ""), R"({"event":"ping\u0000\"x\"","payload":null})");
}

}  // namespace
}  // namespace qhv::shell::detail
