/*
 * Tests the JSON writer and reader: compact and pretty writer output with escaping and 128-bit
 * numbers, string round trips from the writer through decode_document and read_string, range
 * checks of read_u128, and the decimal form of float_text. It also checks that take_plain_u64,
 * take_plain_string and take_key accept only plain tokens. When they do accept one, they must
 * agree with the decoders in both value and reader position.
 */
#include "qhv/base/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qhv::json {
namespace {

TEST(JsonWriter, CompactAndPretty) {
    auto build = [](Writer& w) {
        w.begin_object().key("a\"b").string("q\"\\\b\t\n\f\r\x01\x1f/é\x7f");
        // ~u128{0} is the largest u128, 2^128-1, written out in full as 39 digits.
        w.key("n").number(std::uint64_t{0}).key("big").number(~u128{0});
        w.key("list").begin_array().boolean(true).null().begin_object().end_object().end_array();
        w.key("empty").begin_array().end_array().end_object();
    };
    Writer c;
    build(c);
    EXPECT_EQ(c.text(), R"({"a\"b":"q\"\\\b\t\n\f\r\u0001\u001f/é)"
                        "\x7f"
                        R"(","n":0,"big":340282366920938463463374607431768211455,)"
                        R"("list":[true,null,{}],"empty":[]})");
    // Pretty style indents two spaces per level and puts ": " after keys. Empty arrays and objects
    // stay on one line as [] and {}.
    Writer p(Writer::Style::Pretty);
    build(p);
    EXPECT_EQ(
        p.text(),
        "{\n  \"a\\\"b\": \"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/é\x7f\",\n  \"n\": 0,\n"
        "  \"big\": 340282366920938463463374607431768211455,\n  \"list\": [\n    true,\n    null,\n"
        "    {}\n  ],\n  \"empty\": []\n}");
}

TEST(JsonReader, StringsRoundTripThroughTheWriter) {
    const std::string texts[] = {"", "plain", "q\"\\\x01\n", "\xF0\x9F\x98\x80 é /"};
    for (const auto& t : texts) {
        Writer w;
        w.string(t);
        std::string back;
        auto r = decode_document(w.text(), [&](Reader& rd) { return read_string(rd, back); });
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(back, t);
    }
    std::string s;
    ASSERT_TRUE(
        decode_document(R"("\ud83d\ude00\/")", [&](Reader& rd) { return read_string(rd, s); }));
    EXPECT_EQ(s, "\xF0\x9F\x98\x80/");
}

TEST(JsonReader, U128AndFloatText) {
    u128 v = 0;
    ASSERT_TRUE(decode_document("340282366920938463463374607431768211455",
                                [&](Reader& r) { return read_u128(r, v); }));
    EXPECT_EQ(u128_text(v), "340282366920938463463374607431768211455");
    // The value 2^128, one above the maximum, must fail rather than wrap; a minus sign and a
    // leading zero also fail.
    EXPECT_FALSE(decode_document("340282366920938463463374607431768211456",
                                 [&](Reader& r) { return read_u128(r, v); }));
    EXPECT_FALSE(decode_document("-1", [&](Reader& r) { return read_u128(r, v); }));
    EXPECT_FALSE(decode_document("012", [&](Reader& r) { return read_u128(r, v); }));
    // float_text writes plain decimals without an exponent, adds ".0" to whole values, and gives
    // the shortest digits that read back exactly, as 0.1 + 0.2 shows.
    EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
    EXPECT_EQ(float_text(1.5e-7), "0.00000015");
    EXPECT_EQ(float_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(float_text(-2.5), "-2.5");
}

// The fast paths take a token only in its plainest form and then agree with the decoders;
// anything else is left to the decoders.
TEST(JsonReader, FastPathsTakeOnlyPlainTokens) {
    struct Case {
        std::string_view doc;
        std::optional<std::uint64_t> number;  // what take_plain_u64 gives, none: declined
    };
    // Leading whitespace is skipped and a following comma is left alone. Twenty digits, leading
    // zeros, fractions, exponents, signs, strings and empty input are all declined.
    const Case numbers[] = {
        {"0", 0},
        {" \n\t7,", 7},
        {"1234567890123456789", 1234567890123456789u},
        {"12345678901234567890", std::nullopt},  // 20 digits: the decoder checks the range
        {"00", std::nullopt},
        {"01", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E3", std::nullopt},
        {"-1", std::nullopt},
        {"\"1\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : numbers) {
        SCOPED_TRACE(c.doc);
        Reader r(c.doc);
        std::uint64_t v = 99;
        const bool took = take_plain_u64(r, v);
        ASSERT_EQ(took, c.number.has_value());
        if (took) {
            EXPECT_EQ(v, *c.number);
        }
    }

    struct Text {
        std::string_view doc;
        std::optional<std::string_view> text;
    };
    const Text texts[] = {
        {R"("")", ""},
        {R"( "plain/é \u" )", std::nullopt},
        {"\"abcdefghijklmnopqrstuvwxyz0123456789/\"", "abcdefghijklmnopqrstuvwxyz0123456789/"},
        {"\"\xC3\xA9t\xC3\xA9 long enough to be read eight bytes at a time\"",
         "\xC3\xA9t\xC3\xA9 long enough to be read eight bytes at a time"},
        {R"("a\"b")", std::nullopt},
        {R"("0123456789abcdef\n")", std::nullopt},
        {"\"tab\there\"", std::nullopt},
        {"\"bad \xFF byte\"", std::nullopt},
        {"\"cut off", std::nullopt},
        {"7", std::nullopt},
    };
    for (const Text& c : texts) {
        SCOPED_TRACE(c.doc);
        Reader r(c.doc);
        std::string out;
        const bool took = take_plain_string(r, out);
        ASSERT_EQ(took, c.text.has_value());
        if (!took) continue;
        EXPECT_EQ(out, *c.text);
        std::string decoded;
        Reader again(c.doc);
        ASSERT_TRUE(read_string(again, decoded));
        EXPECT_EQ(out, decoded);
        // After taking the same string both ways, both readers must stand at the same index, so a
        // parse can continue from either path.
        EXPECT_EQ(r.index(), again.index());
    }

    Reader keys(R"( "size" : 1, "sizes":2, "a\u0062":3)");
    EXPECT_TRUE(take_key(keys, "size"));
    std::uint64_t one = 0;
    EXPECT_TRUE(take_plain_u64(keys, one) && one == 1);
    EXPECT_TRUE(take_char(keys, ','));
    const std::size_t at = keys.index();
    EXPECT_FALSE(take_key(keys, "size"));
    // Matching "size" against "sizes" fails because the whole key must match. The reader is put
    // back at the saved index before the longer key is tried.
    keys.move_to(keys.doc(), at);
    EXPECT_TRUE(take_key(keys, "sizes"));
    std::uint64_t two = 0;
    EXPECT_TRUE(take_plain_u64(keys, two) && two == 2);
    EXPECT_TRUE(take_char(keys, ','));
    EXPECT_FALSE(take_key(keys, "ab"));  // escaped keys go to the decoder
}

}  // namespace
}  // namespace qhv::json
