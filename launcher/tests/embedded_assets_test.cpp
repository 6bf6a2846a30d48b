/*
 * Compares the compiled-in asset table with the front-end folder QHV_UI_DIR on disk. Every regular
 * file must be listed under its relative path with a leading slash and have the same content.
 * Script hash sources must follow the same path order.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "embedded.hpp"
#include "file_helpers.hpp"

namespace qhv::launcher {
namespace {

namespace fs = std::filesystem;

// Sorting by the generic relative path makes the order independent of directory iteration order
// and of path separators, so it can be matched index by index against list_assets.
std::vector<fs::path> ui_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(QHV_UI_DIR))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return fs::relative(a, QHV_UI_DIR).generic_string() <
               fs::relative(b, QHV_UI_DIR).generic_string();
    });
    return files;
}

TEST(EmbeddedAssets, HoldEveryFileOfTheFrontEndFolderExactly) {
    const auto table = embedded_asset_table();
    const auto listed = table.list_assets();
    const auto files = ui_files();
    ASSERT_EQ(listed.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = "/" + fs::relative(files[i], QHV_UI_DIR).generic_string();
        SCOPED_TRACE(path);
        EXPECT_EQ(listed[i].first, path);
        // The listed second member may exceed the file's size by at most 15 bytes.
        EXPECT_LT(listed[i].second.size(), fs::file_size(files[i]) + 16);
        EXPECT_EQ(table.get_asset(path), testfiles::read_or_empty(files[i]));
    }
    ASSERT_TRUE(table.get_asset("/index.html"));
}

TEST(EmbeddedAssets, CarryTheScriptHashSourcesInPathOrder) {
    const auto table = embedded_asset_table();
    std::vector<std::string> expected;
    for (const auto& f : ui_files())
        if (f.extension() == ".js" || f.extension() == ".mjs")
            expected.push_back(testfiles::openssl_hash_source(f));
    // Both an HTML page and a stylesheet must get the same list: one sha256 source of 53
    // characters per .js or .mjs file, in path order.
    for (const char* page : {"/index.html", "/style.css"}) {
        SCOPED_TRACE(page);
        std::vector<std::string> got;
        for (const auto& s : table.csp_hash_sources(page)) {
            EXPECT_EQ(s.kind, shell::CspHashSource::Kind::Script);
            EXPECT_EQ(s.value.size(), 53u);
            EXPECT_EQ(s.value.rfind("'sha256-", 0), 0u);
            got.push_back(s.value);
        }
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace qhv::launcher
