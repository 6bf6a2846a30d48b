/*
 * Tests the hash cache's JSON decoding, encoding and on-disk load and save under
 * "<folder>/.qhv/hashcache.json", the nanosecond mtime conversion, and the rejection rules of
 * read_installed. Decoding is all or nothing: a document with any fault gives no cache, and
 * loading it gives an empty one. Large files and named pipes are loaded in pieces, and their
 * results are checked against decoding the same text in one call. The rows helper turns a cache
 * into sorted tuples, so two caches compare equal whatever order their entries are kept in.
 */
#include "qhv/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "testkit.hpp"

namespace qhv {
namespace {

namespace fs = std::filesystem;

using testkit::file_text;
using testkit::TempDir;
using testkit::write_file;

using Row =
    std::tuple<std::string, std::uint64_t, std::string, std::string>;  // path, size, mtime, sha

// Each entry becomes a (path, size, mtime, sha) tuple, with the 128-bit mtime written as decimal
// text through json::u128_text. Sorting the tuples makes the result depend only on the entries,
// not on the container's iteration order.
std::vector<Row> rows(const HashCache& c) {
    std::vector<Row> out;
    for (const auto& [p, e] : c.entries)
        out.emplace_back(p, e.size, json::u128_text(e.mtime_ns), e.sha256);
    std::sort(out.begin(), out.end());
    return out;
}

// 2^128 − 1 in decimal is the largest mtime_ns accepted; the decode cases reject the same number
// plus one.
constexpr std::string_view U128_MAX = "340282366920938463463374607431768211455";

TEST(HashCacheDecode, AcceptsOnlyWholeValidDocuments) {
    struct Case {
        std::string_view doc;
        std::optional<std::vector<Row>> want;  // none: the file counts as absent
    };
    const std::vector<Row> one{{"a", 1, "2", "d"}};
    const Case cases[] = {
        {R"({"entries":{}})", std::vector<Row>{}},
        {" \t\r\n{ \"entries\" : { \"a\" : { \"size\" : 1 , \"mtime_ns\" : 2 , \"sha256\" : \"d\" "
         "} } }\n",
         one},
        {R"({"v":[1,{"x":null}],"entries":{"a":{"sha256":"d","extra":[{}],"mtime_ns":2,"size":1}}})",
         one},
        {R"([{"a":[1,2,"d"]}])", one},
        {R"({"entries":{"a":{"size":9,"mtime_ns":9,"sha256":"x"},"a":{"size":1,"mtime_ns":2,"sha256":"d"}}})",
         one},
        {R"({"entries":{"p\"q\\r\u0001\/é\ud83d\ude00":{"size":0,"mtime_ns":0,"sha256":""}}})",
         std::vector<Row>{{"p\"q\\r\x01/é\xF0\x9F\x98\x80", 0, "0", ""}}},
        {R"({"entries":{"a":{"size":18446744073709551615,"mtime_ns":340282366920938463463374607431768211455,"sha256":"d"}}})",
         std::vector<Row>{{"a", 18446744073709551615u, std::string(U128_MAX), "d"}}},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {R"({"entries":{"a":{"size":1,"mtime_ns":2,)", std::nullopt},
        {R"({"entries":{}}x)", std::nullopt},
        {R"({"entries":{}},)", std::nullopt},
        {R"({"entries":{},"entries":{}})", std::nullopt},
        {R"({"entries":[]})", std::nullopt},
        {R"({"entries":{"a":{"size":1,"mtime_ns":2,"sha256":"d"},"b":{"size":1,"mtime_ns":2}}})",
         std::nullopt},
        {R"({"entries":{"a":{"size":1,"mtime_ns":2,"sha256":"d"},"b":{"size":12.0,"mtime_ns":2,"sha256":"d"}}})",
         std::nullopt},
        {R"({"entries":{"a":{"size":1,"mtime_ns":2,"sha256":"d"},"b":{"size":1e3,"mtime_ns":2,"sha256":"d"}}})",
         std::nullopt},
        {R"({"entries":{"a":{"size":1,"mtime_ns":-2,"sha256":"d"}}})", std::nullopt},
        {R"({"entries":{"a":{"size":01,"mtime_ns":2,"sha256":"d"}}})", std::nullopt},
        {R"({"entries":{"a":{"size":18446744073709551616,"mtime_ns":2,"sha256":"d"}}})",
         std::nullopt},
        {R"({"entries":{"a":{"size":1,"mtime_ns":340282366920938463463374607431768211456,"sha256":"d"}}})",
         std::nullopt},
        {R"({"entries":{"a":{"size":1,"size":1,"mtime_ns":2,"sha256":"d"}}})", std::nullopt},
        {R"({"entries":{"a":{"size":1,"mtime_ns":2,"sha256":5}}})", std::nullopt},
        {R"([{"a":[1,2]}])", std::nullopt},
        {R"([{"a":[1,2,"d",4]}])", std::nullopt},
        {R"([{"a":[1,2,"d"]},1])", std::nullopt},
    };
    // ASSERT_EQ stops the case when presence differs, so *c.want is only read when both sides hold
    // a value.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.doc));
        auto got = decode_hash_cache(c.doc);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(rows(*got), *c.want);
        }
    }
}

TEST(HashCacheEncode, CompactMinimalEscapingAndFullRange) {
    EXPECT_EQ(encode_hash_cache({}), R"({"entries":{}})");

    HashCache one;
    one.entries["d/é\"\\\b\t\n\f\r\x01\x1f/x"] = {12, 0, "ab"};
    EXPECT_EQ(encode_hash_cache(one),
              "{\"entries\":{\"d/é\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/x\":"
              "{\"size\":12,\"mtime_ns\":0,\"sha256\":\"ab\"}}}");

    HashCache many;
    many.entries["a"] = {18446744073709551615u, ~u128{0}, "x"};
    many.entries["b/\"q\""] = {0, u128{1} << 64, ""};
    many.entries["c"] = {7, 1'700'000'000'123'456'789u, std::string(64, 'f')};
    auto back = decode_hash_cache(encode_hash_cache(many));
    ASSERT_TRUE(back);
    EXPECT_EQ(rows(*back), rows(many));
    EXPECT_NE(encode_hash_cache(many).find(std::string(U128_MAX)), std::string::npos);
}

// mtime_ns_from gives sec × 10^9 + nsec as a u128. For example, (1, 5) gives 1000000005, and
// INT64_MAX seconds still fits. A negative sec, a negative nsec, or an nsec of 10^9 or more gives
// 0.
TEST(MtimeNs, EpochRules) {
    struct Case {
        std::int64_t sec, nsec;
        std::string want;
    };
    const Case cases[] = {
        {0, 0, "0"},
        {0, 1, "1"},
        {1, 5, "1000000005"},
        {1'700'000'000, 999'999'999, "1700000000999999999"},
        {INT64_MAX, 999'999'999, "9223372036854775807999999999"},
        {-1, 500, "0"},
        {1, -1, "0"},
        {1, 1'000'000'000, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec));
        EXPECT_EQ(json::u128_text(mtime_ns_from(c.sec, c.nsec)), c.want);
    }
}

TEST(HashCacheFiles, SaveCreatesFolderAndLoadReadsItBack) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "a" / "b";
    EXPECT_TRUE(load_hash_cache(dir).entries.empty());

    HashCache cache;
    cache.entries["x/y.pak"] = {3, u128{1} << 100, "abc"};
    ASSERT_TRUE(save_hash_cache(dir, cache));
    EXPECT_EQ(rows(load_hash_cache(dir)), rows(cache));

    // A damaged file is an empty cache, and the next save repairs it.
    write_file(dir / ".qhv" / "hashcache.json", R"({"entries":{"x/y.pak":{"size":3,)");
    EXPECT_TRUE(load_hash_cache(dir).entries.empty());
    ASSERT_TRUE(save_hash_cache(dir, {}));
    EXPECT_EQ(file_text(dir / ".qhv" / "hashcache.json"), R"({"entries":{}})");
    // After the save, .qhv holds exactly one entry, the cache file, so nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / ".qhv"), fs::directory_iterator()), 1);
}

// Large caches are read through a window of the file. Whatever the layout, the outcome is that
// of decoding the whole document at once: the same entries, or none at all.
TEST(HashCacheFiles, LargeFileReadInPiecesAgreesWithTheWholeDocument) {
    // Builds {"entries":{e0,e1,...}TAIL}. The tail goes after the entries object and before the
    // last brace, so it can add more top-level keys.
    const auto cache_doc = [](int count, const std::function<std::string(int)>& entry,
                              std::string_view tail = "") {
        std::string doc = R"({"entries":{)";
        for (int i = 0; i < count; ++i) doc += (i ? "," : "") + entry(i);
        return doc + "}" + std::string(tail) + "}";
    };
    // Entry i has size i, mtime 1.7×10^18 + i, and a 64-character sha made of one letter from 'a'
    // to 'f' chosen by i % 6.
    const auto plain = [](int i) {
        return "\"data/file" + std::to_string(i) + "\":{\"size\":" + std::to_string(i) +
               ",\"mtime_ns\":" + std::to_string(1'700'000'000'000'000'000 + i) + ",\"sha256\":\"" +
               std::string(64, 'a' + i % 6) + "\"}";
    };
    const int n = 20'000;  // about 3 MB: many windows
    const std::string compact = cache_doc(n, plain);
    const std::string spaces(300'000, ' ');
    struct Case {
        std::string name, doc;
        bool valid;
    };
    // Every case is judged against decoding the whole text at once, so a valid flag here only has
    // to agree with that decode.
    const Case cases[] = {
        {"compact", compact, true},
        {"spaced", cache_doc(n, [&](int i) { return "\n  " + plain(i) + " "; }), true},
        {"other forms",
         cache_doc(n,
                   [&](int i) {
                       const std::string key = "\"data/file" + std::to_string(i) + "\":";
                       // The entries cycle through three forms by i % 3: an array tuple, an object
                       // with reordered and unknown keys, and the plain form.
                       if (i % 3 == 1) return key + "[" + std::to_string(i) + ",5,\"x\"]";
                       if (i % 3 == 2)
                           return key + R"({"sha256":"y","extra":[{}],"mtime_ns":6,"size":)" +
                                  std::to_string(i) + "}";
                       return plain(i);
                   }),
         true},
        {"path repeated far apart",
         cache_doc(n, plain).insert(
             compact.size() - 2, "," +
                                     [&] {
                                         std::string again = plain(7);
                                         return again.replace(again.find("\"size\":7"), 8,
                                                              "\"size\":99");
                                     }()),
         true},
        {"escaped and long times",
         cache_doc(n,
                   [&](int i) {
                       // Each key decodes to "dé\"" followed by i, and each mtime is (i + 1)
                       // followed by 20 zeros. For i = 19999 that is 2×10^24: too large for 64
                       // bits, but well inside the u128 range.
                       return "\"d\\u00e9\\\"" + std::to_string(i) +
                              "\":{\"size\":1,\"mtime_ns\":" + std::to_string(i + 1) +
                              "00000000000000000000,\"sha256\":\"\\u0041\"}";
                   }),
         true},
        {"an entry longer than the look-ahead",
         cache_doc(n,
                   [&](int i) {
                       // The middle entry carries a 100,000-byte sha in place of plain(n/2), so
                       // the entry count stays at n.
                       return i == n / 2 ? "\"huge\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" +
                                               std::string(100'000, 'h') + "\"}"
                                         : plain(i);
                   }),
         true},
        {"a long unknown key after the entries",
         cache_doc(n, plain,
                   ",\"zzz\":[" + std::string(200'000, '[') + std::string(200'000, ']') + "]"),
         true},
        {"long white space after", compact + spaces, true},
        {"long white space, then more", compact + spaces + "x", false},
        {"cut off", compact.substr(0, compact.size() * 2 / 3), false},
        {"a bad entry near the end",
         cache_doc(n, [&](int i) { return i == n - 3 ? "\"bad\":{\"size\":-1}" : plain(i); }),
         false},
        {"a syntax error in the first window", "{\"entries\":{\"a\":x" + compact.substr(12), false},
    };
    TempDir tmp;
    // One cache file is rewritten for each case. A bad document must load as empty, not as the
    // entries read before the fault. Valid cases have at least n entries; ">=" leaves room for
    // layouts that add entries.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp.path() / ".qhv" / "hashcache.json", c.doc);
        const std::optional<HashCache> whole = decode_hash_cache(c.doc);
        ASSERT_EQ(whole.has_value(), c.valid);
        const HashCache got = load_hash_cache(tmp.path());
        EXPECT_EQ(rows(got), rows(whole.value_or(HashCache{})));
        if (c.valid) {
            EXPECT_GE(got.entries.size(), static_cast<std::size_t>(n));
        }
    }
}

// A stream gives no size up front: the reader grows its buffer as the bytes come.
TEST(HashCacheFiles, LargeCacheReadFromAStream) {
    // A named pipe has no size to read in advance. The writer thread and load_hash_cache each wait
    // in open until the other end is opened, and the join only comes after the load has read to
    // end of stream.
    TempDir tmp;
    HashCache big;
    for (int i = 0; i < 30000; ++i)
        big.entries["data/file" + std::to_string(i)] = {1, u128(i), std::string(64, 'a')};
    const std::string doc = encode_hash_cache(big);
    // 2u << 20 is 2 MiB, so the reader has to grow its buffer many times.
    ASSERT_GT(doc.size(), 2u << 20);
    fs::create_directories(tmp.path() / ".qhv");
    ASSERT_EQ(::mkfifo((tmp.path() / ".qhv" / "hashcache.json").c_str(), 0600), 0);
    std::thread writer(
        [&] { std::ofstream(tmp.path() / ".qhv" / "hashcache.json", std::ios::binary) << doc; });
    const HashCache got = load_hash_cache(tmp.path());
    writer.join();
    EXPECT_EQ(rows(got), rows(big));
}

// With .qhv a regular file, the save fails with errno 17 (EEXIST) in the "file error at <path>:
// <message> (os error N)" form, and the file it collided with is left as it was.
TEST(HashCacheFiles, SaveFailsWhenStateFolderIsAFile) {
    TempDir tmp;
    write_file(tmp.path() / ".qhv", "not a folder");
    auto saved = save_hash_cache(tmp.path(), {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(error_text(saved.error()),
              "file error at " + (tmp.path() / ".qhv").string() + ": File exists (os error 17)");
    EXPECT_EQ(file_text(tmp.path() / ".qhv"), "not a folder");
}

TEST(HashCacheFiles, SaveFailsWhenCacheFileIsAFolder) {
    TempDir tmp;
    // The "inner" subfolder keeps hashcache.json a directory that is not empty, so the save
    // reports errno 21 (EISDIR) at that path.
    fs::create_directories(tmp.path() / ".qhv" / "hashcache.json" / "inner");
    auto saved = save_hash_cache(tmp.path(), {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(error_text(saved.error()), "file error at " +
                                             (tmp.path() / ".qhv" / "hashcache.json").string() +
                                             ": Is a directory (os error 21)");
    // The temporary file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / ".qhv"), fs::directory_iterator()),
              1);
}

// Builds an installed manifest with two files: the given path and encoding, then second_path
// encoded "raw". format is inserted as a raw JSON token, and the strings are not escaped.
std::string manifest_doc(std::string_view format, std::string_view path, std::string_view enc,
                         std::string_view second_path = "b.pak") {
    const std::string sha(64, 'a');
    return "{\"format\":" + std::string(format) +
           ",\"product\":\"p\",\"version\":\"1.2.0\",\"channel\":\"stable-linux\",\"created_utc\":"
           "\"t\","
           "\"launch\":{\"linux\":\"game\"},\"total_size\":0,\"files\":["
           "{\"path\":\"" +
           std::string(path) + "\",\"size\":1,\"sha256\":\"" + sha + "\",\"enc\":\"" +
           std::string(enc) +
           "\",\"stored_size\":1},"
           "{\"path\":\"" +
           std::string(second_path) + "\",\"size\":1,\"sha256\":\"" + sha +
           "\",\"enc\":\"raw\",\"stored_size\":1}]}";
}

// A missing manifest gives none. Among the cases, only the one with format 1, safe and distinct
// paths, and a known encoding parses; a zstd entry is accepted.
TEST(ReadInstalled, AnyFailureIsNone) {
    TempDir tmp;
    EXPECT_FALSE(read_installed(tmp.path()));

    struct Case {
        std::string name, doc;
        bool ok;
    };
    const Case cases[] = {
        {"valid", manifest_doc("1", "Data/a.pak", "zstd"), true},
        {"format 2", manifest_doc("2", "Data/a.pak", "raw"), false},
        {"unsafe path", manifest_doc("1", "../a.pak", "raw"), false},
        {"duplicate path", manifest_doc("1", "B.PAK", "raw"), false},
        {"unknown encoding", manifest_doc("1", "a.pak", "gzip"), false},
        {"cut off", manifest_doc("1", "a.pak", "raw").substr(0, 40), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp.path() / ".qhv" / "installed.json", c.doc);
        auto got = read_installed(tmp.path());
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(got->version, "1.2.0");
            EXPECT_EQ(got->files.at(0).path, "Data/a.pak");
        }
    }
    fs::remove(tmp.path() / ".qhv" / "installed.json");
    // A folder in place of installed.json also gives none rather than an error.
    fs::create_directory(tmp.path() / ".qhv" / "installed.json");
    EXPECT_FALSE(read_installed(tmp.path()));
}

}  // namespace
}  // namespace qhv
