/*
 * Tests brotli decoding, exact-path lookup in AssetTable, ordering of CSP hash sources,
 * serve_asset's fallbacks, content types by extension, and page_policy's merging of hash sources
 * into directives. The Table fixture brotli-encodes each plain body, keeps the encoded strings
 * alive, and builds an AssetTable whose entries are spans over them. Every page gets two shared
 * script hashes, and "/inline.html" also gets its own style hash.
 */
#include "qhv/shell/assets.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pack.hpp"

namespace qhv::shell {
namespace {

// A view over the string's bytes that is valid only while that string lives and keeps its buffer.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Compressed bodies live as long as the fixture's table.
struct Table {
    // Reserved up front because the table's spans point into these strings. A reallocation would
    // move them, and short strings stored inline would leave the earlier spans dangling.
    std::vector<std::string> bodies;
    AssetTable table;

    explicit Table(Files files) {
        bodies.reserve(files.size());
        std::vector<AssetTable::Entry> entries;
        for (auto& [path, plain] : files) {
            bodies.push_back(tools::brotli_encode(plain));
            entries.push_back({path, bytes_of(bodies.back())});
        }
        // The two script hashes apply to every page, and only "/inline.html" has a page-specific
        // source.
        table = AssetTable(
            std::move(entries), {"'sha256-a'", "'sha256-b'"},
            {{"/index.html", {}}, {"/inline.html", {{CspHashSource::Kind::Style, "'sha256-s'"}}}});
    }
};

// The fixed seed gives the same bytes on every run. Near-random bytes keep brotli from shrinking
// the body.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

TEST(BrotliDecode, RoundTripsSmallLargeAndEmptyBodies) {
    // The large body does not compress, so it crosses many 4096-byte input pieces and makes
    // the output buffer grow.
    for (const std::string& plain : {std::string("<!doctype html>"), random_bytes(100'000),
                                     std::string(300'000, 'x'), std::string()}) {
        SCOPED_TRACE(plain.size());
        const std::string packed = tools::brotli_encode(plain);
        EXPECT_EQ(brotli_decode(bytes_of(packed)), plain);
    }
}

// Each truncated, corrupted, padded, foreign or empty input must yield nullopt rather than partial
// output.
TEST(BrotliDecode, RefusesCutDamagedAndTrailingBodies) {
    const std::string packed = tools::brotli_encode(random_bytes(20'000));
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"cut by one byte", packed.substr(0, packed.size() - 1)},
        {"cut in half", packed.substr(0, packed.size() / 2)},
        {"bytes after the stream", packed + "x"},
        {"not brotli", std::string("\xff\xff\xff\xff", 4)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(brotli_decode(bytes_of(c.body)), std::nullopt);
    }
}

// Lookup is case-sensitive, needs the leading slash and guesses no extension. list_assets comes
// back sorted by path, so "/app.js" precedes "/index.html" although it was added second.
TEST(AssetTable, LooksUpExactPathsOnly) {
    Table t(Files{{"/index.html", "<p>page</p>"}, {"/app.js", "run()"}});
    struct Case {
        const char* path;
        std::optional<std::string> body;
    } cases[] = {
        {"/index.html", "<p>page</p>"}, {"/app.js", "run()"},
        {"/INDEX.HTML", std::nullopt},  {"/index.htm", std::nullopt},
        {"index.html", std::nullopt},   {"/missing.css", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(t.table.get_asset(c.path), c.body);
    }
    auto listed = t.table.list_assets();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, "/app.js");
    EXPECT_EQ(listed[1].first, "/index.html");
}

// A page's own sources come before the shared script hashes. A page with no entry, even one that
// is not an asset at all such as "/style.css", gets only the shared ones.
TEST(AssetTable, HashSourcesPutInlineOnesFirst) {
    Table t(Files{{"/index.html", ""}});
    using K = CspHashSource::Kind;
    struct Case {
        const char* page;
        std::vector<std::pair<K, std::string>> expected;
    } cases[] = {
        {"/index.html", {{K::Script, "'sha256-a'"}, {K::Script, "'sha256-b'"}}},
        {"/style.css", {{K::Script, "'sha256-a'"}, {K::Script, "'sha256-b'"}}},
        {"/inline.html",
         {{K::Style, "'sha256-s'"}, {K::Script, "'sha256-a'"}, {K::Script, "'sha256-b'"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        std::vector<std::pair<K, std::string>> got;
        for (auto& s : t.table.csp_hash_sources(c.page)) got.emplace_back(s.kind, s.value);
        EXPECT_EQ(got, c.expected);
    }
}

// A leading slash is added when missing. An extensionless path tries ".html" and then
// "/index.html" under it. Anything still unmatched, including a wrong-case name, falls back to
// "/index.html".
TEST(ServeAsset, FallsBackToHtmlThenIndexThenThePage) {
    Table t(Files{{"/index.html", "home"},
                  {"/about.html", "about"},
                  {"/docs/index.html", "docs"},
                  {"/style.css", "css"},
                  {"/app.js", "js"}});
    struct Case {
        const char* request;
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"index.html", "/index.html", "home", "text/html"},
        {"/index.html", "/index.html", "home", "text/html"},
        {"/style.css", "/style.css", "css", "text/css"},
        {"app.js", "/app.js", "js", "text/javascript"},
        {"/about", "/about.html", "about", "text/html"},
        {"/docs", "/docs/index.html", "docs", "text/html"},
        {"/", "/index.html", "home", "text/html"},
        {"/nothing/here", "/index.html", "home", "text/html"},
        {"/STYLE.CSS", "/index.html", "home", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve_asset(t.table, c.request);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, c.path);
        EXPECT_EQ(served->body, c.body);
        EXPECT_EQ(served->content_type, c.type);
    }
}

// When even "/index.html" is absent, the error names the requested path after its leading slash is
// added.
TEST(ServeAsset, NamesThePathWhenEvenThePageIsMissing) {
    Table t(Files{{"/style.css", "css"}});
    EXPECT_EQ(serve_asset(t.table, "/app.js").error(), "asset not found: /app.js");
    EXPECT_EQ(serve_asset(t.table, "nothing").error(), "asset not found: /nothing");
}

// The three-byte "/about.html" body fails to decode, so "/about" falls through to "/index.html" as
// if that asset were not there.
TEST(ServeAsset, TreatsABrokenBodyAsMissing) {
    const std::string good = tools::brotli_encode("home");
    const std::string cut = tools::brotli_encode("<p>about</p>").substr(0, 3);
    AssetTable table({{"/index.html", bytes_of(good)}, {"/about.html", bytes_of(cut)}}, {}, {});
    EXPECT_EQ(serve_asset(table, "/about")->body, "home");
}

// The type follows the extension of the last path segment only: ".mjs" counts as JavaScript, while
// ".js" in a directory name does not.
TEST(ContentType, FollowsTheExtension) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/style.css", "text/css"},
        {"/app.js", "text/javascript"},
        {"/app.test.mjs", "text/javascript"},
        {"/logo.svg", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/dir.js/README", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
    }
}

// Hashes go to their directive after its existing sources. A missing script-src is added at the
// end as "'self'" plus the hashes. The third case shows doubled and trailing spaces normalized
// even with no sources.
TEST(PagePolicy, AddsHashSourcesToTheirDirectives) {
    using K = CspHashSource::Kind;
    const std::vector<CspHashSource> both{
        {K::Script, "'sha256-a'"}, {K::Style, "'sha256-s'"}, {K::Script, "'sha256-b'"}};
    struct Case {
        const char* policy;
        std::vector<CspHashSource> sources;
        const char* expected;
    } cases[] = {
        {"default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:", both,
         "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self' "
         "'sha256-s'; img-src 'self' data:"},
        {"default-src 'self'; img-src data:",
         {{K::Script, "'sha256-a'"}},
         "default-src 'self'; img-src data:; script-src 'self' 'sha256-a'"},
        {"script-src 'self';  frame-src https://x.org ",
         {},
         "script-src 'self'; frame-src https://x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(page_policy(c.policy, c.sources), c.expected);
    }
}

}  // namespace
}  // namespace qhv::shell
