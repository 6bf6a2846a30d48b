/*
 * Tests parse_manifest end to end: the exact wording and line/column of reader errors, the object
 * and array forms it accepts, and the file-entry fast path giving the same values and errors as
 * the general decoder. It also checks the order of the release checks run after decoding. Further
 * tests cover check_rel_path, join_rel_path, json::quoted and decode_channel_pointer. The helpers
 * build documents from text pieces, and parse_error turns any result into comparable text.
 */
#include "qhv/format.hpp"

#include <gtest/gtest.h>

#include "qhv/base/json.hpp"

namespace qhv {
namespace {
using namespace std::string_view_literals;

// 64 lower-case hex digits, which pass the digest check. Upper case or any other length fails it,
// as FirstFailureWins shows.
const std::string H = std::string(64, 'a');

// Builds an object with its fields in order, so it takes the fast path. size and stored_size are
// both 1. The pieces are pasted in unescaped, so they must need no JSON escaping.
std::string entry(std::string_view path, std::string_view sha = H, std::string_view enc = "raw") {
    return R"({"path":")" + std::string(path) + R"(","size":1,"sha256":")" + std::string(sha) +
           R"(","enc":")" + std::string(enc) + R"(","stored_size":1})";
}

// The digit of "format" sits at offset 10, which is what FirstFailureWins replaces to make a
// format-2 document.
std::string manifest(std::string_view files, std::string_view launch = R"({"linux":"bin/game"})") {
    return R"({"format":1,"product":"Quorvalen Halvordine","version":"1.0.0","channel":"stable-linux",)"
           R"("created_utc":"2026-01-01T00:00:00Z","launch":)" +
           std::string(launch) + R"(,"total_size":1,"files":[)" + std::string(files) + "]}";
}

// "<accepted>" never equals an expected error, so a document that wrongly passes fails the
// comparison with a readable value.
std::string parse_error(std::string_view doc) {
    auto m = parse_manifest(doc);
    return m ? std::string("<accepted>") : error_text(m.error());
}

// Reader and record errors: the message and where it is placed are both visible to users.
TEST(ManifestDecoding, ErrorTable) {
    // Columns count from 1 within the line. "{}" reports its missing field at column 2, the
    // closing brace. "{\"format\":1" is 11 characters, so its end-of-input error sits at column
    // 11. Empty input gives column 0. A leading byte order mark is not skipped.
    struct Case {
        std::string doc;
        std::string want;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{}", "missing field `format` at line 1 column 2"},
        {"{\n  \"format\": 1 , \"format\"  :1}", "duplicate field `format` at line 2 column 26"},
        {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
        {"\"x\\ty\"",
         "invalid type: string \"x\\ty\", expected struct Manifest at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected struct Manifest at line 1 column 4"},
        {"12", "invalid type: integer `12`, expected struct Manifest at line 1 column 2"},
        {"-1.5e3",
         "invalid type: floating point `-1500.0`, expected struct Manifest at line 1 column 6"},
        {"[1,\"p\",\"v\",\"c\",\"t\"]",
         "invalid length 6, expected struct Manifest with 8 elements at line 1 column 19"},
        {"[1,\"p\",\"v\",\"c\",\"t\",{}]",
         "invalid length 6, expected struct Manifest with 8 elements at line 1 column 22"},
        {"[1,\"p\",\"v\",\"c\",\"t\",{},0,[],9]", "trailing characters at line 1 column 28"},
        {"[1,\"p\",\"v\",\"c\",\"t\",{},0,[],]", "trailing comma at line 1 column 28"},
        {"[1,\"p\",\"v\",\"c\",\"t\",{},0,[]", "EOF while parsing a list at line 1 column 26"},
        {"{\"format\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        {"{\"format\":4294967296}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        {"{\"format\":1,\"total_size\":1.0}",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 28"},
        {"{\"format\":1,\"total_size\":18446744073709551616}",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 45"},
        {"{\"format\":1,\"total_size\":1e400}", "number out of range at line 1 column 30"},
        {"{\"format\":1,\"total_size\":1e-400}",
         "invalid type: floating point `0.0`, expected u64 at line 1 column 31"},
        {"{\"format\":1,\"total_size\":0.000001}",
         "invalid type: floating point `0.000001`, expected u64 at line 1 column 33"},
        {"{\"format\":1,\"total_size\":-0}",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 27"},
        {"{\"format\":01}", "invalid number at line 1 column 12"},
        {"{\"format\":1.}", "invalid number at line 1 column 13"},
        {"{\"format\":-}", "invalid number at line 1 column 12"},
        {"{\"format\":1e}", "invalid number at line 1 column 13"},
        {"{\"format\":1", "EOF while parsing an object at line 1 column 11"},
        {"{\"format\"", "EOF while parsing an object at line 1 column 9"},
        {"{\"format\" 1}", "expected `:` at line 1 column 11"},
        {"{\"format\":1 \"x\":2}", "expected `,` or `}` at line 1 column 13"},
        {"{\"format\":1,}", "trailing comma at line 1 column 13"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"product\":nul}", "expected ident at line 1 column 15"},
        {"{\"product\":7}", "invalid type: integer `7`, expected a string at line 1 column 12"},
        {"{\"product\":[1]}", "invalid type: sequence, expected a string at line 1 column 11"},
        {"{\"launch\":[]}", "invalid type: sequence, expected a map at line 1 column 10"},
        {"{\"launch\":{\"linux\":1}}",
         "invalid type: integer `1`, expected a string at line 1 column 20"},
        {"{\"files\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
        {"{\"launch\":{\"a\":\"b\",}}", "trailing comma at line 1 column 20"},
        {"{\"files\":[{\"path\":\"a\"}]}", "missing field `size` at line 1 column 22"},
        {"{\"files\":[[\"a\",1,\"h\"]]}",
         "invalid length 3, expected struct FileEntry with 5 elements at line 1 column 21"},
        {"{\"product\":\"a\\x\"}", "invalid escape at line 1 column 15"},
        {"{\"product\":\"\\u12G4\"}", "invalid escape at line 1 column 17"},
        {"{\"product\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 18"},
        {"{\"product\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 19"},
        {"{\"product\":\"\\uD800\\u0041\"}",
         "lone leading surrogate in hex escape at line 1 column 24"},
        {"{\"product\":\"\\u12", "EOF while parsing a string at line 1 column 16"},
        {"{\"product\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {"{\"product\":\"a\xff\"}", "invalid unicode code point at line 1 column 15"},
        {"{\"product\":\"abc", "EOF while parsing a string at line 1 column 15"},
        {"{\"x\":[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]],\"x\":{\"a\":[1,{\"b\":null}]}}",
         "missing field `format` at line 1 column 67"},
        {"{\"x\":[1,]}", "expected value at line 1 column 9"},
        {"{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
        {"{\"x\":tru}", "expected ident at line 1 column 9"},
        {"{\"x\":\"\xff\"}", "missing field `format` at line 1 column 9"},
        {"{} x", "missing field `format` at line 1 column 2"},
        {"{\"format\":2,\"product\":\"\",\"version\":\"\",\"channel\":\"\",\"created_utc\":\"\","
         "\"total_size\":0,\"files\":[]} x",
         "trailing characters at line 1 column 96"},
    };
    // Every expected message carries the prefix that error_text adds to bad data.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(parse_error(c.doc), "bad release data: " + c.want);
    }
}

TEST(ManifestDecoding, AcceptedForms) {
    // Two object entries, the second with zstd. launch_entry reads the "linux" key.
    auto m = parse_manifest(
        manifest(entry("Data/Map.pak") + "," + entry("bin/game", std::string(64, 'b'), "zstd")));
    ASSERT_TRUE(m) << error_text(m.error());
    EXPECT_EQ(m->version, "1.0.0");
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[1].enc, "zstd");
    EXPECT_EQ(launch_entry(*m), "bin/game");

    // Array form, unknown keys at any depth, escapes, no launch, empty files.
    auto a = parse_manifest(
        R"( [1, "p\u00e9", "2.0", "stable-linux", "t", {"linux":"x","linux":"y"}, 18446744073709551615,)"
        R"( [["a",1,")" +
        H + R"(","raw",1]]] )");
    ASSERT_TRUE(a) << error_text(a.error());
    EXPECT_EQ(a->product, "p\xC3\xA9");
    EXPECT_EQ(a->total_size, UINT64_MAX);
    EXPECT_EQ(launch_entry(*a), "y");  // a repeated launch key keeps the later value

    // Under an unknown key, 1e999 and a lone low surrogate are accepted, though 1e400 in a real
    // field is refused. An empty launch map gives no launch entry.
    auto b = parse_manifest(
        R"({"zzz":{"deep":[[[[{"q":[1e999,"\uDEAD"]}]]]]},"format":1,"product":"","version":"",)"
        R"("channel":"","created_utc":"","total_size":0,"files":[]})");
    ASSERT_TRUE(b) << error_text(b.error());
    EXPECT_TRUE(b->launch.empty());
    EXPECT_EQ(launch_entry(*b), std::nullopt);

    // The launch key is matched with its case, so "LINUX" finds nothing.
    auto c = parse_manifest(manifest("", R"({"LINUX":"bin/game"})"));
    ASSERT_TRUE(c);
    EXPECT_EQ(launch_entry(*c), std::nullopt);
}

// File entries take a fast path when they are plain objects in field order; every other
// form goes through the record decoder, with the same values and the same errors.
TEST(ManifestDecoding, FileEntryFormsAndFaults) {
    struct Case {
        std::string entry;
        std::string want;  // path|size|first digest digits|enc|stored_size, or the error
    } cases[] = {
        {R"({"path":"a/b.pak","size":12,"sha256":")" + H + R"(","enc":"raw","stored_size":7})",
         "a/b.pak|12|aaaa|raw|7"},
        {"{\n    \"path\": \"a/b.pak\",\n    \"size\": 12,\n    \"sha256\": \"" + H +
             "\",\n    \"enc\": \"zstd\",\n    \"stored_size\": 7\n  }",
         "a/b.pak|12|aaaa|zstd|7"},
        {R"({"size":12,"path":"a/b.pak","sha256":")" + H + R"(","enc":"raw","stored_size":7})",
         "a/b.pak|12|aaaa|raw|7"},
        {R"({"path":"a\u0041\/b.pak","size":12,"sha256":")" + H +
             R"(","enc":"raw","stored_size":7})",
         "aA/b.pak|12|aaaa|raw|7"},
        {R"({"path":"Ä/ö.pak","size":0,"sha256":")" + H + R"(","enc":"raw","stored_size":0})",
         "Ä/ö.pak|0|aaaa|raw|0"},
        {R"({"path":"a","size":12345678901234567890,"sha256":")" + H +
             R"(","enc":"raw","stored_size":18446744073709551615})",
         "a|12345678901234567890|aaaa|raw|18446744073709551615"},
        {R"({"path":"a","size":18446744073709551616,"sha256":")" + H +
             R"(","enc":"raw","stored_size":1})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
         "135"},
        {R"({"path":"a","size":01,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "invalid number at line 1 column 117"},
        {R"({"path":"a","size":1.5,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 118"},
        {R"({"path":"a","size":1e2,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 118"},
        {R"({"path":"a","size":-1,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 117"},
        {R"({"path":"a","size":-0,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 117"},
        {"{\"path\":\"a\tb\",\"size\":1,\"sha256\":\"" + H +
             "\",\"enc\":\"raw\",\"stored_size\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 107"},
        {"{\"path\":\"a\xff\",\"size\":1,\"sha256\":\"" + H +
             "\",\"enc\":\"raw\",\"stored_size\":1}",
         "invalid unicode code point at line 1 column 108"},
        {"{\"path\":\"a\xc3\",\"size\":1,\"sha256\":\"" + H +
             "\",\"enc\":\"raw\",\"stored_size\":1}",
         "invalid unicode code point at line 1 column 108"},
        {R"({"path":"a","size":1,"sha256":")" + H +
             R"(","enc":"raw","stored_size":1,"x":[1,{"y":null}]})",
         "a|1|aaaa|raw|1"},
        {R"({"path":"a","path":"b","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "duplicate field `path` at line 1 column 114"},
        {R"({"path":"a","size":1,"sha256":")" + H + R"(","enc":"raw"})",
         "missing field `stored_size` at line 1 column 205"},
        {R"({"path":"a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1,})",
         "trailing comma at line 1 column 222"},
        {R"({"path":"a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1)",
         "expected `,` or `}` at line 1 column 221"},
        {R"({"path":"a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1x})",
         "expected `,` or `}` at line 1 column 221"},
        {R"({"path":"a","size":1 ,"sha256":")" + H + R"(","enc":"raw","stored_size":1 } )",
         "a|1|aaaa|raw|1"},
        {R"({"path":"a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":"1"})",
         "invalid type: string \"1\", expected u64 at line 1 column 222"},
        {R"({"path":"a","size":true,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "invalid type: boolean `true`, expected u64 at line 1 column 119"},
        {R"({"path":"a","size":1,"sha256":")" + std::string(64, 'A') +
             R"(","enc":"raw","stored_size":1})",
         "bad sha256 for a"},
        {R"({"path":"a","size":1,"sha256":")" + H + R"(","enc":"Raw","stored_size":1})",
         "unknown encoding \"Raw\" for a"},
        {R"({"path":"../a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "unsafe path \"../a\": empty, '.' or '..' segment"},
        {R"(["a",1,")" + H + R"(","raw",1])", "a|1|aaaa|raw|1"},
        {R"({"path" :"a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "a|1|aaaa|raw|1"},
        {R"({"pat\u0068":"a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1})",
         "a|1|aaaa|raw|1"},
        {R"({"path":"a","size":0,"sha256":")" + H + R"(","enc":"raw","stored_size":00})",
         "invalid number at line 1 column 221"},
        {R"({"path":"a","size":9999999999999999999,"sha256":")" + H +
             R"(","enc":"raw","stored_size":99999999999999999999})",
         "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column "
         "257"},
        {R"({"path":"a","size":1,"sha256":")" + H + R"(","enc":"raw","stored_size":1E5})",
         "invalid type: floating point `100000.0`, expected u64 at line 1 column 222"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // The entry is the only file, so at(0) below reads it.
        auto m = parse_manifest(R"({"format":1,"product":"p","version":"1","channel":"c",)"
                                R"("created_utc":"t","total_size":1,"files":[)" +
                                c.entry + "]}");
        std::string got;
        if (!m) {
            // The prefix is cut so the table holds just the message.
            got = error_text(m.error()).substr(std::string_view("bad release data: ").size());
        } else {
            const FileEntry& f = m->files.at(0);
            // H is all 'a', so four digest digits are enough to show which digest was kept.
            got = f.path + "|" + std::to_string(f.size) + "|" + f.sha256.substr(0, 4) + "|" +
                  f.enc + "|" + std::to_string(f.stored_size);
        }
        EXPECT_EQ(got, c.want);
    }
}

// Paths are checked before digests and encodings: "../a" with a bad digest and encoding reports
// only the path. The duplicate test runs before the second entry's digest check. It lowers full
// Unicode with final sigma, so the Greek pair collides. The message names the later entry as
// written.
TEST(ManifestChecks, FirstFailureWins) {
    struct Case {
        std::string doc;
        std::string want;
    } cases[] = {
        {manifest("").replace(10, 1, "2"), "unsupported manifest format 2"},
        {manifest(entry("Data/Map.pak") + "," + entry("data/map.PAK")),
         "duplicate path (ignoring case): data/map.PAK"},
        {manifest(entry("ΣΊΣΥΦΟΣ/a") + "," + entry("σίσυφος/a")),
         "duplicate path (ignoring case): σίσυφος/a"},
        {manifest(entry("a", std::string(64, 'A'))), "bad sha256 for a"},
        {manifest(entry("a", std::string(63, 'a'))), "bad sha256 for a"},
        {manifest(entry("a", std::string(65, 'a'))), "bad sha256 for a"},
        {manifest(entry("a") + "," + entry("A", "bad")), "duplicate path (ignoring case): A"},
        {manifest(entry("a", H, "Raw")), "unknown encoding \"Raw\" for a"},
        {manifest(entry("../a", "bad", "Raw")), "unsafe path \"../a\": empty, '.' or '..' segment"},
        {manifest("", R"({"linux":"../game"})"),
         "unsafe path \"../game\": empty, '.' or '..' segment"},
        {manifest("", R"({"a":"ok","b":"/abs","linux":"x\\y"})"), "unsafe path \"/abs\": absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(parse_error(c.doc), "bad release data: " + c.want);
    }
}

// A backslash is reported before absoluteness, as "/a\\b" shows. A letter followed by a colon at
// the start counts as absolute. A digit before the colon, a leading colon, or a colon later in the
// path passes. Dots are refused only as whole "." or ".." segments.
TEST(RelPath, CheckTable) {
    struct Case {
        std::string_view path;
        std::string_view reason;  // empty: passes
    } cases[] = {
        {"", "empty"},
        {"/a\\b", "backslash"},
        {"a\\b", "backslash"},
        {"/x", "absolute"},
        {"C:x", "absolute"},
        {"x:", "absolute"},
        {"1:x", ""},
        {":x", ""},
        {"a//b", "empty, '.' or '..' segment"},
        {"a/", "empty, '.' or '..' segment"},
        {"./a", "empty, '.' or '..' segment"},
        {"a/..", "empty, '.' or '..' segment"},
        {".hidden/x", ""},
        {"...x", ""},
        {"a b/c:d/é", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = check_rel_path(c.path);
        if (c.reason.empty()) {
            EXPECT_TRUE(s);
        } else {
            ASSERT_FALSE(s);
            // The reason follows the path quoted by json::quoted.
            EXPECT_EQ(error_text(s.error()), "bad release data: unsafe path " +
                                                 json::quoted(c.path) + ": " +
                                                 std::string(c.reason));
        }
    }
}

TEST(RelPath, JoinAndQuoted) {
    // One slash is put between the parts, an existing trailing slash is not doubled, and an empty
    // base gives the relative path alone.
    EXPECT_EQ(join_rel_path("/inst", "a/b/c.pak"), "/inst/a/b/c.pak");
    EXPECT_EQ(join_rel_path("/inst/", "a"), "/inst/a");
    EXPECT_EQ(join_rel_path("", "a/b"), "a/b");
    EXPECT_EQ(json::quoted("a\\\"\t\r\n\0b"sv), "\"a\\\\\\\"\\t\\r\\n\\0b\"");
    EXPECT_EQ(json::quoted("\x01\xC2\xA0 e\xCC\x81 \xE2\x80\xA8"),
              "\"\\u{1}\\u{a0} e\\u{301} \\u{2028}\"");
    EXPECT_EQ(json::quoted("é/ü"), "\"é/ü\"");
}

// Errors come back as bare text without the release-data prefix. The object form ignores the
// unknown "x", and an array of 4 falls short of the 5 fields.
TEST(ChannelPointer, DecodesBothForms) {
    auto p = decode_channel_pointer(R"(["1"])");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "invalid type: string \"1\", expected u32 at line 1 column 4");
    auto q = decode_channel_pointer(
        R"({"format":1,"channel":"c","version":"v","manifest":"m","manifest_sha256":"h","x":[]})");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->manifest_sha256, "h");
    EXPECT_EQ(
        decode_channel_pointer("[1,\"c\",\"v\",\"m\"]").error(),
        "invalid length 4, expected struct ChannelPointer with 5 elements at line 1 column 15");
}

}  // namespace
}  // namespace qhv
