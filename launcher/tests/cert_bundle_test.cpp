/*
 * Checks how the launcher picks a CA bundle for SSL_CERT_FILE. cert_bundle_for is driven with
 * explicit flags and candidate paths in a temp folder, and fix_cert_bundle is driven through the
 * real process environment. The fixed CA_BUNDLE_PATHS list is compared with the expected system
 * paths. Each case builds a fresh TempDir and candidate set, so no case sees another's files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "run.hpp"

namespace qhv::launcher {
namespace {

namespace fs = std::filesystem;

// The folder name joins a random number and the process id so concurrent test processes get
// distinct folders. The destructor passes an error_code to remove_all, so a failed cleanup is
// reported there rather than thrown.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("qhv-cert-" + std::to_string(std::random_device{}()) +
                                            "-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Four candidate paths in a temp folder; each is made as the case says.
enum class Kind { Missing, File, LinkToFile, DanglingLink, Directory };

// target.pem is always written first so LinkToFile has a live target, while gone.pem is never
// created, so DanglingLink points nowhere. Every bundleN path is returned, even for Missing, so
// indices in the result line up with kinds: {Missing, File, ...} gives an absent bundle0 and a
// regular bundle1.
std::vector<fs::path> make_candidates(const fs::path& dir, std::array<Kind, 4> kinds) {
    std::vector<fs::path> paths;
    std::ofstream(dir / "target.pem") << "bundle";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        auto p = dir / ("bundle" + std::to_string(i));
        switch (kinds[i]) {
            case Kind::Missing:
                break;
            case Kind::File:
                std::ofstream(p) << "bundle";
                break;
            case Kind::LinkToFile:
                fs::create_symlink(dir / "target.pem", p);
                break;
            case Kind::DanglingLink:
                fs::create_symlink(dir / "gone.pem", p);
                break;
            case Kind::Directory:
                fs::create_directory(p);
                break;
        }
        paths.push_back(p);
    }
    return paths;
}

TEST(CertBundle, TakesTheFirstRegularFileOnlyInsideAnAppImageWithoutSslCertFile) {
    using K = Kind;
    struct Case {
        const char* name;
        bool appimage;
        bool ssl_cert_file;
        std::array<Kind, 4> kinds;
        int taken;  // index, or -1
    } cases[] = {
        {"first present", true, false, {K::File, K::File, K::File, K::File}, 0},
        {"only the last", true, false, {K::Missing, K::Missing, K::Missing, K::File}, 3},
        {"link to a file", true, false, {K::LinkToFile, K::File, K::File, K::File}, 0},
        {"dangling link skipped", true, false, {K::DanglingLink, K::File, K::File, K::File}, 1},
        {"directory skipped", true, false, {K::Directory, K::Missing, K::LinkToFile, K::File}, 2},
        {"none usable", true, false, {K::Missing, K::Directory, K::DanglingLink, K::Missing}, -1},
        {"not an AppImage", false, false, {K::File, K::File, K::File, K::File}, -1},
        {"SSL_CERT_FILE already set", true, true, {K::File, K::File, K::File, K::File}, -1},
    };
    // The first candidate that resolves to a regular file through symlinks is expected. In
    // "directory skipped", bundle0 is a directory and bundle1 is missing, so bundle2, a link to
    // target.pem, wins at index 2. The link path itself is what must come back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto paths = make_candidates(dir.path, c.kinds);
        auto got = cert_bundle_for(c.appimage, c.ssl_cert_file, paths);
        if (c.taken < 0) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            EXPECT_EQ(got, paths[static_cast<std::size_t>(c.taken)]);
        }
    }
}

// The environment itself: each test runs in its own process under CTest.
TEST(CertBundle, ReadsPresenceNotValuesFromTheEnvironment) {
    struct Case {
        const char* name;
        const char* appimage;       // nullptr: unset
        const char* ssl_cert_file;  // nullptr: unset
        bool set_to_bundle;
    } cases[] = {
        {"empty APPIMAGE counts as present", "", nullptr, true},
        {"APPIMAGE unset", nullptr, nullptr, false},
        {"empty SSL_CERT_FILE counts as present", "/x.AppImage", "", false},
        {"SSL_CERT_FILE kept", "/x.AppImage", "/mine.pem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto paths = make_candidates(dir.path, {Kind::Missing, Kind::File, Kind::File, Kind::File});
        // The cases share one process, so each case sets or clears both variables, and overwrite 1
        // replaces a value left by the previous case.
        c.appimage ? setenv("APPIMAGE", c.appimage, 1) : unsetenv("APPIMAGE");
        c.ssl_cert_file ? setenv("SSL_CERT_FILE", c.ssl_cert_file, 1) : unsetenv("SSL_CERT_FILE");
        // fix_cert_bundle must succeed in every case; only its effect on SSL_CERT_FILE differs.
        // With bundle0 missing, paths[1] is the first usable file, which is what set_to_bundle
        // checks.
        ASSERT_TRUE(fix_cert_bundle(paths));
        const char* now = std::getenv("SSL_CERT_FILE");
        if (c.set_to_bundle) {
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(fs::path(now), paths[1]);
        } else if (c.ssl_cert_file) {
            EXPECT_STREQ(now, c.ssl_cert_file);
        } else {
            EXPECT_EQ(now, nullptr);
        }
    }
    // Clears both variables so no case's values outlive this test.
    unsetenv("APPIMAGE");
    unsetenv("SSL_CERT_FILE");
}

// The first usable candidate wins, so the test pins both the members and their sequence.
TEST(CertBundle, ProbesTheFourSystemBundlesInOrder) {
    const std::vector<fs::path> expected{"/etc/ssl/certs/ca-certificates.crt",
                                         "/etc/pki/tls/certs/ca-bundle.crt",
                                         "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    EXPECT_EQ(std::vector<fs::path>(CA_BUNDLE_PATHS.begin(), CA_BUNDLE_PATHS.end()), expected);
}

}  // namespace
}  // namespace qhv::launcher
