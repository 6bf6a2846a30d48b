// The self-updater's package: its minisign signature (keys and signatures made by the real
// minisign CLI), its download from an HTTPS loopback server, its install over the running
// file, and the restart.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "descriptors.hpp"
#include "file_helpers.hpp"
#include "qhv/base/base64.hpp"
#include "qhv/shell/updater.hpp"
#include "update_kit.hpp"

namespace qhv::shell {
namespace {

namespace fs = std::filesystem;
using testkit::minisign_keys;
using testkit::MinisignKey;
using testkit::mode_of;
using testkit::SignMode;
using testkit::TempDir;
using testkit::UpdateHost;

// The error for a signature that does not match the data or the trusted comment.
constexpr std::string_view FAILED = "The signature verification failed";
// The error for a signature whose key id differs from the public key's.
constexpr std::string_view OTHER_KEY =
    "The signature was created with a different key than the one provided";

// Encodes with the base64 command line (-w0: one line, no wrapping), so the expected texts come
// from an encoder outside the code under test. Each call overwrites the same file, and a failing
// command throws its output.
std::string base64_of(const TempDir& dir, std::string_view bytes) {
    const fs::path file = dir / "to-encode";
    testkit::write_file(file, bytes);
    auto r = testkit::run_command("base64 -w0 " + testkit::shell_quote(file.string()));
    if (r.exit_code != 0) throw std::runtime_error(r.output);
    return r.output;
}

// Decodes with the project's own Base64 and throws on text that is not Base64.
std::string text_of(std::string_view b64) {
    auto bytes = base64::decode(b64);
    if (!bytes) throw std::runtime_error("not base64");
    return std::string(bytes->begin(), bytes->end());
}

// Line `index` of a file given as Base64, replaced by edit(line); the file again as Base64.
template <class Edit>
std::string edit_line(const TempDir& dir, std::string_view file_b64, std::size_t index, Edit edit) {
    std::string text = text_of(file_b64);
    std::size_t start = 0;
    // Each pass moves start just past the next newline, so index 2 lands on the first byte of the
    // third line.
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    const std::size_t end = text.find('\n', start);
    // Only the line's text is replaced; its newline stays.
    text.replace(start, end - start, edit(text.substr(start, end - start)));
    return base64_of(dir, text);
}

// A Base64 line of a minisign file with its second byte (the end of the algorithm tag)
// replaced.
std::string retag(const TempDir& dir, const std::string& line, char tag) {
    std::string raw = text_of(line);
    // raw[1] is overwritten in place, so a decoded line shorter than two bytes is not handled.
    raw[1] = tag;
    return base64_of(dir, raw);
}

// A small shell script ends in "#", so the filler appended after it is a shell comment. The filler
// cycles through 23 byte values starting at salt until the text reaches size bytes.
std::string package_bytes(std::size_t size, char salt = 'a') {
    std::string p = "#!/bin/sh\necho new launcher\nexit 0\n#";
    while (p.size() < size) p += static_cast<char>(salt + p.size() % 23);
    return p;
}

TEST(UpdaterSignature, MinisignFilesAreVerified) {
    TempDir dir;
    const auto& k = minisign_keys();
    const std::string package = package_bytes(5000);
    const fs::path file = dir / "launcher.AppImage";
    testkit::write_file(file, package);
    std::string changed = package;
    // Flips the lowest bit of one byte in the middle, so the package keeps its size but no longer
    // matches.
    changed[4000] ^= 1;

    auto sign = [&](const MinisignKey& key, SignMode mode, std::string_view comment = {}) {
        return testkit::minisign_file(key, file, mode, comment);
    };
    // Both minisign modes, prehashed and legacy, must verify against the unchanged package.
    const std::string prehashed = sign(k.key, SignMode::Prehashed);
    const std::string legacy = sign(k.key, SignMode::Legacy);
    struct Row {
        std::string name;
        std::string signature;
        std::string pubkey;
        std::string package;
        std::string error;  // empty: verified
    } rows[] = {
        {"prehashed", prehashed, k.key.pubkey_b64, package, ""},
        {"legacy", legacy, k.key.pubkey_b64, package, ""},
        {"another key", sign(k.other, SignMode::Prehashed), k.key.pubkey_b64, package,
         std::string(OTHER_KEY)},
        {"prehashed, a byte changed", prehashed, k.key.pubkey_b64, changed, std::string(FAILED)},
        {"legacy, a byte changed", legacy, k.key.pubkey_b64, changed, std::string(FAILED)},
        {"trusted comment without a version",
         sign(k.key, SignMode::Prehashed, "timestamp:1\tfile:x"), k.key.pubkey_b64, package, ""},
        {"signed version equal", sign(k.key, SignMode::Legacy, "timestamp:1\tversion:0.4.0"),
         k.key.pubkey_b64, package, ""},
        {"signed version with a leading v", sign(k.key, SignMode::Prehashed, "version:vv0.4.0"),
         k.key.pubkey_b64, package, ""},
        {"signed version different", sign(k.key, SignMode::Prehashed, "timestamp:1\tversion:0.4.1"),
         k.key.pubkey_b64, package,
         "The update was signed for version 0.4.1 but the update endpoint announced version "
         "0.4.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"trusted comment changed",
         edit_line(dir, sign(k.key, SignMode::Prehashed, "version:0.4.0"), 2,
                   [](std::string) { return std::string("trusted comment: version:0.4.0 "); }),
         k.key.pubkey_b64, package, std::string(FAILED)},
        {"global signature of another signature",
         edit_line(dir, prehashed, 3,
                   [&](std::string) {
                       // The legacy file ends with a newline, so searching back from size - 2
                       // finds the newline before its last line, the global signature.
                       const std::string other = text_of(legacy);
                       // The length leaves out the final newline, so only the legacy file's global
                       // signature line takes the place of the prehashed one.
                       return other.substr(other.rfind('\n', other.size() - 2) + 1,
                                           other.size() - other.rfind('\n', other.size() - 2) - 2);
                   }),
         k.key.pubkey_b64, package, std::string(FAILED)},
        {"unknown signature algorithm",
         edit_line(dir, prehashed, 1, [&](std::string line) { return retag(dir, line, 'x'); }),
         k.key.pubkey_b64, package, "Unexpected signature algorithm"},
        {"unknown key algorithm", prehashed,
         edit_line(dir, k.key.pubkey_b64, 1,
                   [&](std::string line) { return retag(dir, line, 'D'); }),
         package, "This signature algorithm is not supported by this implementation"},
        {"signature not Base64", "%%%%", k.key.pubkey_b64, package,
         "the update signature is not valid base64"},
        {"signature of three lines",
         base64_of(dir, "untrusted comment: x\nRWQ=\ntrusted comment: y\n"), k.key.pubkey_b64,
         package, "the update signature is not a minisign signature"},
        {"signature line of the wrong size",
         edit_line(dir, prehashed, 1, [&](std::string) { return base64_of(dir, "EDshort"); }),
         k.key.pubkey_b64, package, "the update signature is not a minisign signature"},
        {"key not Base64", prehashed, k.key.pubkey_b64 + "\n", package,
         "the updater public key is not valid base64"},
        {"no key", prehashed, "", package, "the updater public key is not a minisign public key"},
        {"bare key line", prehashed,
         base64_of(dir, text_of(k.key.pubkey_b64).substr(text_of(k.key.pubkey_b64).find('\n') + 1)),
         package, "the updater public key is not a minisign public key"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The last argument is the version the endpoint announced; a version in the trusted
        // comment must match it once leading v's are dropped, and a comment with no version is
        // accepted.
        auto v = verify_package(row.package, row.signature, row.pubkey, "0.4.0");
        if (row.error.empty()) {
            EXPECT_TRUE(v) << v.error();
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), row.error);
        }
    }
}

// The running launcher's file, with permission bits of its own.
fs::path old_launcher(const TempDir& dir, std::string_view name = "Quorvalen.AppImage") {
    // Mode 0751 is unusual, so the tests can see that an install keeps the old file's permissions.
    const fs::path target = dir / name;
    testkit::write_file(target, "old launcher");
    fs::permissions(target, static_cast<fs::perms>(0751));
    return target;
}

bool is_empty_dir(const fs::path& p) { return fs::is_empty(p); }

// Writes the files under <name>.d and archives them by their relative paths, so a member can sit
// in a subfolder.
fs::path tar_gz(const TempDir& dir, const std::string& name,
                std::initializer_list<std::pair<std::string, std::string>> files) {
    const fs::path root = dir / (name + ".d");
    std::string list;
    for (const auto& [path, bytes] : files) {
        testkit::write_file(root / path, bytes);
        list += " " + testkit::shell_quote(path);
    }
    const fs::path out = dir / (name + ".tar.gz");
    testkit::must_run("tar -czf " + testkit::shell_quote(out.string()) + " -C " +
                      testkit::shell_quote(root.string()) + list);
    return out;
}

TEST(UpdaterInstall, PutsTheNewFileInPlaceWithTheOldPermissions) {
    TempDir dir;
    // The 'k' salt makes this package differ from ones built with the default salt.
    const std::string app = package_bytes(70000, 'k');
    // A valid gzip stream whose content is not a tar archive.
    const fs::path gz_plain = dir / "plain.gz";
    testkit::write_file(dir / "plain", "not an archive");
    testkit::must_run("gzip -c " + testkit::shell_quote((dir / "plain").string()) + " > " +
                      testkit::shell_quote(gz_plain.string()));
    struct Row {
        std::string name;
        std::string package;
        std::string error;  // empty: the target holds `app` afterwards
    } rows[] = {
        {"the AppImage itself", app, ""},
        {"tar.gz holding it",
         testkit::file_text(tar_gz(
             dir, "a", {{"README.md", "read me"}, {"bundle/Quorvalen_0.4.0_amd64.AppImage", app}})),
         ""},
        {"tar.gz without one",
         testkit::file_text(
             tar_gz(dir, "b", {{"README.md", "read me"}, {"launcher.appimage", app}})),
         "binary for the current target not found in the archive"},
        {"gzip, not a tar", testkit::file_text(gz_plain), "invalid updater binary format"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir place, temp;
        const fs::path target = old_launcher(place);
        // The only temporary folder the install may use.
        const fs::path roots[] = {temp.path()};
        auto done = install_appimage(row.package, target, roots);
        if (row.error.empty()) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(testkit::file_text(target), app);
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), row.error);
            EXPECT_EQ(testkit::file_text(target), "old launcher");
        }
        // Whether the install succeeds or fails, the mode stays, nothing is left in the temporary
        // folder, and the target's folder holds only the target.
        EXPECT_EQ(mode_of(target), 0751u);
        EXPECT_TRUE(is_empty_dir(temp.path())) << "the temporary folder is left behind";
        EXPECT_EQ(std::distance(fs::directory_iterator(place.path()), fs::directory_iterator()), 1);
    }
}

TEST(UpdaterInstall, NeedsATemporaryFolderOnTheTargetsFileSystem) {
    TempDir temp;
    struct stat shm, tmp;
    // The test needs /dev/shm to be writable and on a different device from the temporary folder;
    // otherwise it is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    // mkdtemp replaces the XXXXXX in place with a unique name.
    char name[] = "/dev/shm/qhv-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    const fs::path place = name;
    const fs::path target = place / "Quorvalen.AppImage";
    testkit::write_file(target, "old launcher");
    const fs::path elsewhere[] = {temp.path()};
    // A temporary folder on another device is refused before the target is touched.
    auto done = install_appimage("new launcher", target, elsewhere);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "temp directory is not on the same mount point as the AppImage");
    EXPECT_EQ(testkit::file_text(target), "old launcher");
    // The target's own folder is the fallback, and it is always on the same file system.
    auto beside = install_appimage("new launcher", target, temp_roots_for(target));
    EXPECT_TRUE(beside) << beside.error();
    EXPECT_EQ(testkit::file_text(target), "new launcher");
    // This folder was made with mkdtemp, not by a TempDir, so it is removed here.
    fs::remove_all(place);
}

// In a child process: installs under a file-size limit the new file passes, and says on
// standard error how it ended and whether the old launcher was kept.
[[noreturn]] void install_past_the_size_limit(const fs::path& target, const fs::path& temp) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte limit on file size, which the 100000-byte package passes.
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    const fs::path roots[] = {temp};
    auto done = install_appimage(package_bytes(100000), target, roots);
    // The old launcher counts as kept only if its text, its mode and the empty temporary folder
    // are all as before.
    const bool kept = testkit::file_text(target) == "old launcher" && mode_of(target) == 0751 &&
                      fs::is_empty(temp);
    // Writes "<outcome>|<kept or changed>" with no newline, so the regex below can match the whole
    // of standard error.
    std::fprintf(stderr, "%s|%s", done ? "installed" : done.error().c_str(),
                 kept ? "kept" : "changed");
    // This child's own folders: exit() does not unwind the test body that made them.
    fs::remove_all(target.parent_path());
    fs::remove_all(temp);
    // Exit code 0 only says the child finished; the result is in the text on standard error.
    std::exit(0);
}

// A write that the file system refuses part-way leaves the old launcher as it was.
TEST(UpdaterInstall, FailedReplacementKeepsTheOldFile) {
    // The threadsafe style runs the death test in a freshly started process, so the limit and the
    // ignored signal stay in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir place, temp;
    const fs::path target = old_launcher(place);
    // The install must fail with error 27 and the old file must be kept.
    EXPECT_EXIT(install_past_the_size_limit(target, temp.path()), ::testing::ExitedWithCode(0),
                "^File too large \\(os error 27\\)\\|kept$");
}

// The new launcher gets our arguments and nothing else of ours: no descriptor beyond the
// standard streams, whether or not the kernel has close_range(2).
TEST(UpdaterRestart, StartsTheFileWithOurArgumentsAndOnlyTheStandardStreams) {
    TempDir dir;
    const fs::path record = dir / "started-with";
    const fs::path launcher = dir / "new launcher";
    // The started script lists its open descriptors into <record>.fds and writes its $0 and
    // arguments, one per line, into record.
    testkit::write_file(launcher, "#!/bin/sh\n{ " + std::string(testkit::LIST_DESCRIPTORS) +
                                      "; } > " + testkit::shell_quote(record.string() + ".fds") +
                                      " 2>/dev/null\nprintf '%s\\n' \"$0\" \"$@\" > " +
                                      testkit::shell_quote(record.string()) + "\n");
    fs::permissions(launcher, static_cast<fs::perms>(0755));
    // An inheritable descriptor numbered 3 or higher, which the new launcher must not receive.
    const testkit::InheritableDescriptor held;
    ASSERT_GE(held.get(), 3);
    // Runs once with close_range allowed and once with it refused, so both ways of closing
    // descriptors are tested.
    for (const bool close_range : {true, false}) {
        SCOPED_TRACE(close_range ? "with close_range" : "without close_range");
        fs::remove(record);
        std::expected<pid_t, std::string> pid;
        // A thread of its own, so that a filter ends with it.
        std::thread([&] {
            if (!close_range) {
                ASSERT_TRUE(testkit::refuse_close_range());
            }
            // start_again starts the file and returns the child's process id.
            pid = start_again(launcher);
        }).join();
        ASSERT_TRUE(pid) << pid.error();
        int status = 0;
        // Waits for the child, so the record is complete before it is read.
        ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(testkit::file_text(record), testkit::restart_record(launcher));
        // Only descriptors 0, 1 and 2 may reach the new launcher.
        EXPECT_EQ(testkit::handed_descriptors(testkit::file_text(record.string() + ".fds")),
                  testkit::own_standard_streams())
            << "descriptor " << held.get() << " was held open";
    }

    auto missing = start_again(dir / "gone");
    ASSERT_FALSE(missing);
    // A missing file gives the system's text with the error number appended.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The offer as a check finds it in a document that names `package_url`.
UpdateOffer offer_for(UpdateHost& host, const std::string& package_url,
                      const std::string& signature, const fs::path& target) {
    // The counter gives each offer document its own path on the shared host.
    static int n = 0;
    const std::string endpoint =
        host.serve("/doc/" + std::to_string(++n), 200,
                   testkit::offer_document("0.4.0", package_url, signature));
    // The real public key is used, so the signature made for the package verifies.
    auto updater = Updater::create(
        testkit::updater_settings(endpoint, minisign_keys().key.pubkey_b64), "0.3.7", target);
    if (!updater) throw std::runtime_error(updater.error());
    auto offer = updater->check();
    // Anything short of an offer throws, so a test cannot go on without one.
    if (!offer || !*offer) throw std::runtime_error("no offer");
    return **offer;
}

// Records every progress call as its byte count and announced total, counts calls to the finish
// callback, and notes how many chunks had arrived when it ran.
struct Progress {
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int downloaded = 0;
    std::size_t chunks_when_downloaded = 0;
};

// Wires download_and_install's progress and finish callbacks to a Progress record.
std::expected<void, std::string> download(const UpdateOffer& offer, Progress& p) {
    return download_and_install(
        offer,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
            p.chunks.push_back({n, total});
        },
        [&] {
            ++p.downloaded;
            p.chunks_when_downloaded = p.chunks.size();
        });
}

TEST(UpdaterDownload, ReportsEachChunkThenInstalls) {
    testkit::trust_test_ca();
    TempDir dir;
    // 300000 bytes, large enough to arrive in more than one chunk.
    const std::string package = package_bytes(300000);
    testkit::write_file(dir / "pkg", package);
    const std::string signature = testkit::minisign_file(minisign_keys().key, dir / "pkg");
    UpdateHost host;
    const std::string whole =
        host.route("/whole", [&](auto& res) { testkit::serve_whole(res, package); });
    const std::string chunked =
        host.route("/chunked", [&](auto& res) { testkit::serve_chunked(res, package); });

    // A whole response announces its length, so every chunk reports the full size; a chunked
    // response reports no total.
    for (const auto& [url, total] : {std::pair{whole, std::optional<std::uint64_t>(package.size())},
                                     std::pair{chunked, std::optional<std::uint64_t>()}}) {
        SCOPED_TRACE(url);
        TempDir place;
        const fs::path target = old_launcher(place);
        Progress p;
        auto done = download(offer_for(host, url, signature, target), p);
        ASSERT_TRUE(done) << done.error();
        std::size_t sum = 0;
        for (const auto& [n, announced] : p.chunks) {
            sum += n;
            EXPECT_EQ(announced, total);
        }
        EXPECT_EQ(sum, package.size());
        EXPECT_GT(p.chunks.size(), 1u);
        EXPECT_EQ(p.downloaded, 1);
        // The finish callback runs once, after the last chunk and before anything else is
        // reported.
        EXPECT_EQ(p.chunks_when_downloaded, p.chunks.size());
        EXPECT_EQ(testkit::file_text(target), package);
        // The new file keeps the old launcher's mode 0751.
        EXPECT_EQ(mode_of(target), 0751u);
    }
    const auto seen = host.requests();
    ASSERT_FALSE(seen.empty());
    // The last request is the chunked row's package download, which asks for a binary type with
    // the same User-Agent as the check.
    EXPECT_EQ(seen.back().path, "/chunked");
    EXPECT_EQ(seen.back().get_header_value("Accept"), "application/octet-stream");
    EXPECT_EQ(seen.back().get_header_value("User-Agent"), "qhv-updater/0.3.7");
}

TEST(UpdaterDownload, RefusalsLeaveTheOldFile) {
    testkit::trust_test_ca();
    TempDir dir;
    const std::string package = package_bytes(300000);
    testkit::write_file(dir / "pkg", package);
    const std::string signature = testkit::minisign_file(minisign_keys().key, dir / "pkg");
    // The same package signed with the other key, so its key id does not match.
    const std::string foreign = testkit::minisign_file(minisign_keys().other, dir / "pkg");
    UpdateHost host;
    const std::string whole =
        host.route("/whole", [&](auto& res) { testkit::serve_whole(res, package); });
    const std::string chunked =
        host.route("/chunked", [&](auto& res) { testkit::serve_chunked(res, package); });
    const std::string teapot = host.route("/teapot", [](auto& res) { res.status = 418; });
    // Would send the same signed package over plain http.
    testkit::LoopbackServer plain;
    std::atomic<int> plain_hits = 0;
    plain.server().Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        testkit::serve_whole(res, package);
    });
    plain.start();
    const std::string moved =
        host.route("/moved", [&](auto& res) { res.set_redirect(plain.base() + "/pkg"); });
    // Announces more than the limit and would never send it.
    const std::string huge = host.route("/huge", [](auto& res) {
        // Announces 600 MiB (600 << 20), but the provider returns false and sends nothing, so the
        // refusal must come from the announced length alone.
        res.set_content_provider(std::size_t{600} << 20, "application/octet-stream",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
    });
    struct Row {
        std::string name;
        std::string url;
        std::string signature;
        // Overrides the offer's size limit for this row.
        std::uint64_t limit;
        std::string error;
        // Whether any chunk was reported before the refusal. Announced sizes and bad statuses are
        // refused before any byte arrives; the chunked row is stopped part-way; a wrong key is
        // only found after the whole download.
        bool chunks_seen;
    } rows[] = {
        {"not found", host.route("/gone", [](auto& res) { res.status = 404; }), signature,
         MAX_PACKAGE_SIZE, "Download request failed with status: 404 Not Found", false},
        {"teapot", teapot, signature, MAX_PACKAGE_SIZE,
         "Download request failed with status: 418 I'm a teapot", false},
        {"announced past the limit", huge, signature, MAX_PACKAGE_SIZE,
         "the launcher package is larger than 512 MiB", false},
        {"announced past a small limit", whole, signature, 100000,
         "the launcher package is larger than 100000 bytes", false},
        {"received past a small limit", chunked, signature, 100000,
         "the launcher package is larger than 100000 bytes", true},
        {"signed with another key", whole, foreign, MAX_PACKAGE_SIZE, std::string(OTHER_KEY), true},
        {"redirected to plain http", moved, signature, MAX_PACKAGE_SIZE,
         "redirect to a non-https address refused: " + plain.base() + "/pkg", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir place;
        const fs::path target = old_launcher(place);
        UpdateOffer offer = offer_for(host, row.url, row.signature, target);
        // Lowered per row, for example to 100000, below the 300000-byte package.
        offer.max_package_size = row.limit;
        Progress p;
        auto done = download(offer, p);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), row.error);
        EXPECT_EQ(!p.chunks.empty(), row.chunks_seen);
        // Whatever the refusal, the old launcher keeps its text and its mode.
        EXPECT_EQ(testkit::file_text(target), "old launcher");
        EXPECT_EQ(mode_of(target), 0751u);
    }
    // The redirect to plain http never reached the plain server.
    EXPECT_EQ(plain_hits.load(), 0);
}

}  // namespace
}  // namespace qhv::shell
