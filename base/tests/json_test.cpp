#include "qhv/base/json.hpp"

#include <gtest/gtest.h>

namespace qhv::json {
namespace {

TEST(JsonWriter, CompactAndPretty) {
    auto build = [](Writer& w) {
        w.begin_object().key("a\"b").string("q\"\\\b\t\n\f\r\x01\x1f/é\x7f");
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
    EXPECT_FALSE(decode_document("340282366920938463463374607431768211456",
                                 [&](Reader& r) { return read_u128(r, v); }));
    EXPECT_FALSE(decode_document("-1", [&](Reader& r) { return read_u128(r, v); }));
    EXPECT_FALSE(decode_document("012", [&](Reader& r) { return read_u128(r, v); }));
    EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
    EXPECT_EQ(float_text(1.5e-7), "0.00000015");
    EXPECT_EQ(float_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(float_text(-2.5), "-2.5");
}

}  // namespace
}  // namespace qhv::json
