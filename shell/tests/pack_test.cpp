/*
 * Tests the folder packer and the inline hash reader. pack_folder runs on a temporary tree of five
 * files. Each packed asset is Brotli-decoded and compared with the text written for its path. The
 * script hash sources are compared with what the openssl command line computes for the same text.
 * inline_hash_sources is checked on one hand-written HTML page that mixes tag cases, inline code
 * and an external script.
 */
#include "pack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "file_helpers.hpp"
#include "qhv/shell/assets.hpp"

namespace qhv::tools {
namespace {

namespace fs = std::filesystem;

// The hash source of a text as the openssl command line computes it.
std::string openssl_source(const std::string& text) {
    // A random suffix keeps separate runs from sharing one file name in the temporary folder.
    const fs::path file =
        fs::temp_directory_path() / ("qhv-pack-hash-" + std::to_string(std::random_device{}()));
    // The unnamed stream is flushed and closed at the end of this statement, so openssl reads the
    // whole text.
    std::ofstream(file, std::ios::binary) << text;
    std::string source = testfiles::openssl_hash_source(file);
    fs::remove(file);
    return source;
}

TEST(PackFolder, CompressesEveryFileAndHashesScriptsInPathOrder) {
    // Each run gets its own folder, and the folder holds a subfolder so nested paths are packed
    // too.
    const fs::path dir =
        fs::temp_directory_path() / ("qhv-pack-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "sub");
    const std::map<std::string, std::string> files{
        {"index.html", "<html><script src=\"app.js\" defer></script></html>"},
        {"b.js", "b()"},
        {"a.mjs", "export const a = 1;"},
        {"sub/c.js", "c()"},
        {"style.css", "p{}"},
    };
    for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;

    auto packed = pack_folder(dir);
    // The folder is removed before the assertion, so a failed pack does not leave it behind.
    fs::remove_all(dir);
    ASSERT_TRUE(packed);
    std::vector<std::string> paths;
    for (const auto& a : packed->assets) {
        paths.push_back(a.path);
        // Asset paths start with '/', so substr(1) gives the key written above; at() throws if the
        // packer reports a path that was never written.
        const auto plain = files.at(a.path.substr(1));
        EXPECT_EQ(shell::brotli_decode({reinterpret_cast<const std::uint8_t*>(a.compressed.data()),
                                        a.compressed.size()}),
                  plain);
    }
    // The paths come out in byte order with a leading slash: "a.mjs" sorts before "b.js", and
    // "style.css" before "sub/c.js".
    EXPECT_EQ(paths, (std::vector<std::string>{"/a.mjs", "/b.js", "/index.html", "/style.css",
                                               "/sub/c.js"}));
    // Only the .mjs and .js files give script hashes, in the same path order; the HTML and CSS
    // files add none.
    EXPECT_EQ(packed->script_hash_sources,
              (std::vector<std::string>{openssl_source("export const a = 1;"),
                                        openssl_source("b()"), openssl_source("c()")}));
    // index.html gets one entry, and it is empty because its only script is external.
    ASSERT_EQ(packed->inline_hash_sources.size(), 1u);
    EXPECT_TRUE(packed->inline_hash_sources.at("/index.html").empty());
}

TEST(InlineHashSources, TakeInlineScriptsAndStylesButNotExternalScripts) {
    // Upper-case STYLE and mixed-case closing tags are still matched, the src script is skipped,
    // and the newlines inside the last script stay in the hashed text.
    const std::string html =
        "<head><STYLE>p{color:red}</STYLE><script src=\"x.js\"></script>"
        "<script type=\"module\">go()</script></head><body><script>\n1\n</Script></body>";
    std::vector<std::pair<HashSource::Kind, std::string>> got;
    for (const auto& s : inline_hash_sources(html)) got.emplace_back(s.kind, s.value);
    using K = HashSource::Kind;
    EXPECT_EQ(got,
              (std::vector<std::pair<K, std::string>>{{K::Style, openssl_source("p{color:red}")},
                                                      {K::Script, openssl_source("go()")},
                                                      {K::Script, openssl_source("\n1\n")}}));
}

}  // namespace
}  // namespace qhv::tools
