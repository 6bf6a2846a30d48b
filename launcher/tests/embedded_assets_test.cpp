#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "embedded.hpp"

namespace qhv::launcher {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The hash source as the openssl command line computes it, independently of our code.
std::string openssl_source(const fs::path& file) {
    const std::string command =
        "openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return "'sha256-" + out + "'";
}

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
        EXPECT_LT(listed[i].second.size(), fs::file_size(files[i]) + 16);
        EXPECT_EQ(table.get_asset(path), read_file(files[i]));
    }
    ASSERT_TRUE(table.get_asset("/index.html"));
}

TEST(EmbeddedAssets, CarryTheScriptHashSourcesInPathOrder) {
    const auto table = embedded_asset_table();
    std::vector<std::string> expected;
    for (const auto& f : ui_files())
        if (f.extension() == ".js" || f.extension() == ".mjs")
            expected.push_back(openssl_source(f));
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
