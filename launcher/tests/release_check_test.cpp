/*
 * Drives the release commands check_update, install and release_hint through call() on a
 * FakeContext, against a ReleaseHost serving releases published with the test key. Each test
 * publishes, tampers, refuses, holds or unpublishes on the host, then compares the commands' "ok
 * <json>" or "error <text>" answers to fixed texts. A check is expected to keep the last good
 * release for a later install, even after a failed check, a dropped planning task or a newer
 * publish, and to forget it when the channel is emptied. Every command must leave state->busy
 * cleared, and while an install runs, other checks and installs are refused but hints are not.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "fake_context.hpp"
#include "release_host.hpp"

namespace qhv::launcher {
namespace {

using namespace testing;

// Shared by two tests: with no channel pointer the answer is still ok, with an empty version and
// every count zero.
const std::string NOTHING_PUBLISHED =
    R"(ok {"published":false,"version":"","installed_version":null,"up_to_date":false,"download_bytes":0,"files_to_write":0,"files_to_remove":0})";

// New content of the same length, with the modification time the file had.
void tamper_keeping_size_and_time(const fs::path& file) {
    const auto time = fs::last_write_time(file);
    std::string content = testkit::file_text(file);
    // Flipping the lowest bit of the first byte changes the content but keeps the length.
    content[0] ^= 1;
    testkit::write_file(file, content);
    // Restoring the old modification time makes size and time both match what the launcher
    // recorded after the install.
    fs::last_write_time(file, time);
}

// Every file of the release in the install folder, nothing else of the release's folders.
void expect_installed(const fs::path& install, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(testkit::file_text(install / path), content);
    }
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
        const std::string rel = fs::relative(entry.path(), install).string();
        // Files under .qhv/, such as installed.json, belong to the launcher's own state and are
        // not counted as left over.
        if (entry.is_regular_file() && !rel.starts_with(".qhv/")) {
            EXPECT_TRUE(files.contains(rel)) << rel << " is left over";
        }
    }
}

TEST(CheckUpdate, FollowsTheFolderThroughInstallsRepairsAndNewReleases) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    auto state = make_state(host.tmp().path());
    FakeContext ctx(state);
    const fs::path install = host.tmp() / "install";
    // With the script of 23 bytes that publish adds as GAME_PROGRAM, a fresh folder needs 5000 +
    // 3000 + 23 = 8023 bytes and four writes, because copy.pak shares a.pak's payload.
    host.publish("1.0.0", {{"data/a.pak", std::string(5000, 'a')},
                           {"data/b.pak", std::string(3000, 'b')},
                           {"data/copy.pak", std::string(5000, 'a')}});

    struct Step {
        std::string_view what;
        std::function<void()> before;
        std::string_view command;
        // Sent as {"repair":...}; with it on, the tampered b.pak is hashed and found changed, so
        // 3000 bytes and one write, whereas without it the matching size and time keep the cached
        // digest.
        bool repair;
        std::string answer;
    } steps[] = {
        {"a fresh folder needs every file; one payload serves two of them",
         {},
         "check_update",
         false,
         R"(ok {"published":true,"version":"1.0.0","installed_version":null,"up_to_date":false,"download_bytes":8023,"files_to_write":4,"files_to_remove":0})"},
        {"install", {}, "install", false, R"(ok "1.0.0")"},
        {"installed",
         {},
         "check_update",
         false,
         R"(ok {"published":true,"version":"1.0.0","installed_version":"1.0.0","up_to_date":true,"download_bytes":0,"files_to_write":0,"files_to_remove":0})"},
        {"a change that keeps size and time passes the digest cache",
         [&] { tamper_keeping_size_and_time(install / "data/b.pak"); }, "check_update", false,
         R"(ok {"published":true,"version":"1.0.0","installed_version":"1.0.0","up_to_date":true,"download_bytes":0,"files_to_write":0,"files_to_remove":0})"},
        {"repair hashes it",
         {},
         "check_update",
         true,
         R"(ok {"published":true,"version":"1.0.0","installed_version":"1.0.0","up_to_date":false,"download_bytes":3000,"files_to_write":1,"files_to_remove":0})"},
        {"repair install", {}, "install", true, R"(ok "1.0.0")"},
        {"a new release changes one file, drops one and adds one",
         [&] {
             // Against 1.0.0, a.pak is rewritten (6000 bytes) and c.pak is new (100), giving 6100
             // bytes in two writes; b.pak is gone, one removal; copy.pak and the program are
             // unchanged.
             host.publish("1.1.0", {{"data/a.pak", std::string(6000, 'A')},
                                    {"data/copy.pak", std::string(5000, 'a')},
                                    {"data/c.pak", std::string(100, 'c')}});
         },
         "check_update", false,
         R"(ok {"published":true,"version":"1.1.0","installed_version":"1.0.0","up_to_date":false,"download_bytes":6100,"files_to_write":2,"files_to_remove":1})"},
        {"update", {}, "install", false, R"(ok "1.1.0")"},
        {"updated",
         {},
         "check_update",
         false,
         R"(ok {"published":true,"version":"1.1.0","installed_version":"1.1.0","up_to_date":true,"download_bytes":0,"files_to_write":0,"files_to_remove":0})"},
        {"the channel is emptied: the installed version is still told", [&] { host.unpublish(); },
         "check_update", false,
         R"(ok {"published":false,"version":"","installed_version":"1.1.0","up_to_date":false,"download_bytes":0,"files_to_write":0,"files_to_remove":0})"},
        {"and the kept release is forgotten",
         {},
         "install",
         false,
         "error Check for updates first."},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.before) step.before();
        EXPECT_EQ(call(ctx, step.command, repair(step.repair)), step.answer);
        // Checked after every step, including the failing install at the end, so no path leaves
        // the guard taken.
        EXPECT_FALSE(state->busy.load());
    }
    // The final folder must hold exactly 1.1.0, which shows the removal of b.pak really happened.
    expect_installed(install, host.files_of("1.1.0"));
}

// Needs no test key, since nothing is ever published here.
TEST(CheckUpdate, NothingPublishedIsNoFailure) {
    struct Row {
        std::string_view what;
        bool empty_cdn_setting;
    } rows[] = {
        {"a release host without a channel pointer", false},
        {"QHV_CDN empty: the working folder, which has none", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReleaseHost host;
        FakeContext ctx(make_state(host.tmp().path()));
        const fs::path old_cwd = fs::current_path();
        // The host's constructor has just pointed QHV_CDN at itself; an empty value makes the
        // launcher look in the working folder instead, which is moved to a temporary folder
        // holding no channel pointer.
        if (row.empty_cdn_setting) {
            setenv("QHV_CDN", "", 1);
            fs::current_path(host.tmp().path());
        }
        EXPECT_EQ(call(ctx, "check_update", repair(false)), NOTHING_PUBLISHED);
        EXPECT_EQ(call(ctx, "release_hint"), "ok null");
        // The working folder is restored here, and QHV_CDN is unset when the host is destroyed at
        // the end of each iteration.
        fs::current_path(old_cwd);
    }
}

TEST(ReleaseHint, AnswersThePointersDigestAsItStands) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    FakeContext ctx(make_state(host.tmp().path()));
    // The release is "a" (1 byte) plus the 23-byte program, hence download_bytes 24 in two writes
    // in the first row.
    host.publish("1.0.0", {{"data/a.pak", "a"}});
    const fs::path pointer = host.tree() / "channels/stable-linux.json";
    const std::string published = testkit::file_text(pointer);

    // release_hint echoes the pointer's manifest_sha256 without checking it, so "not a digest" is
    // answered as it stands while check_update, which verifies the manifest, fails.
    struct Row {
        std::string_view what;
        std::function<void()> arrange;
        std::string hint;
        std::string check;
    } rows[] = {
        {"a verified release", [] {},
         "ok \"" + testkit::openssl_sha256_of_file(host.tree() / "manifests/1.0.0.json") + "\"",
         R"(ok {"published":true,"version":"1.0.0","installed_version":null,"up_to_date":false,"download_bytes":24,"files_to_write":2,"files_to_remove":0})"},
        {"a digest that is no digest",
         [&] {
             testkit::write_file(
                 pointer, R"({"format":1,"channel":"stable-linux","version":"1.0.0",)"
                          R"("manifest":"manifests/1.0.0.json","manifest_sha256":"not a digest"})");
         },
         "ok \"not a digest\"",
         "error release check failed: manifest does not match the channel pointer's hash"},
        {"a host that fails", [&] { host.refuse("channels/stable-linux.json", 503); },
         "error network or storage error: channels/stable-linux.json: HTTP 503 Service "
         "Unavailable",
         "error network or storage error: channels/stable-linux.json: HTTP 503 Service "
         "Unavailable"},
        {"nothing published", [&] { host.unpublish(); }, "ok null", NOTHING_PUBLISHED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Earlier rows rewrite, refuse or remove the pointer, so each row starts from the
        // published pointer, served again.
        testkit::write_file(pointer, published);
        host.refuse("channels/stable-linux.json", 0);
        row.arrange();
        EXPECT_EQ(call(ctx, "release_hint"), row.hint);
        EXPECT_EQ(call(ctx, "check_update", repair(false)), row.check);
    }
}

TEST(CheckUpdate, AFailedCheckKeepsTheReleaseOfTheLastGoodOne) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    auto state = make_state(host.tmp().path());
    FakeContext ctx(state);
    host.publish("1.0.0", {{"data/a.pak", "kept"}});
    ASSERT_TRUE(call(ctx, "check_update", repair(false)).starts_with("ok "));

    // The check fails after a good one; the install below still gets 1.0.0, showing that the
    // failure did not discard the release kept by the earlier check.
    host.refuse("channels/stable-linux.json", 500);
    EXPECT_EQ(call(ctx, "check_update", repair(false)),
              "error network or storage error: channels/stable-linux.json: HTTP 500 Internal "
              "Server Error");
    EXPECT_FALSE(state->busy.load());
    EXPECT_EQ(call(ctx, "install", repair(false)), R"(ok "1.0.0")");
    expect_installed(host.tmp() / "install", host.files_of("1.0.0"));
}

TEST(CheckUpdate, AnUnreadableOrRejectedInstalledStateIsNoVersion) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    FakeContext ctx(make_state(host.tmp().path()));
    host.publish("1.0.0", {{"data/a.pak", "a"}});
    ASSERT_EQ(call(ctx, "check_update", repair(false)).substr(0, 3), "ok ");
    ASSERT_EQ(call(ctx, "install", repair(false)), R"(ok "1.0.0")");
    const fs::path installed = host.tmp() / "install/.qhv/installed.json";

    struct Row {
        std::string_view what;
        std::function<void()> arrange;
    } rows[] = {
        {"missing", [&] { fs::remove(installed); }},
        {"not JSON", [&] { testkit::write_file(installed, "garbage"); }},
        {"JSON but no manifest", [&] { testkit::write_file(installed, R"({"format":1})"); }},
        {"a folder", [&] { fs::create_directories(installed); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // remove_all clears either a file or the folder a previous row created, so each
        // arrangement starts from nothing.
        fs::remove_all(installed);
        row.arrange();
        // The files on disk still match 1.0.0, so nothing is to be written; only the unknown
        // installed version keeps up_to_date false.
        EXPECT_EQ(
            call(ctx, "check_update", repair(false)),
            R"(ok {"published":true,"version":"1.0.0","installed_version":null,"up_to_date":false,"download_bytes":0,"files_to_write":0,"files_to_remove":0})");
    }
}

TEST(OperationGuard, KeepsChecksAndInstallsApartButNotHints) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    auto state = make_state(host.tmp().path());
    FakeContext ctx(state);
    host.publish("1.0.0", {{"data/a.pak", "guarded"}});
    ASSERT_EQ(call(ctx, "check_update", repair(false)).substr(0, 3), "ok ");

    // Holding blob requests stops the install in the middle of its download, and wait_until_held
    // makes sure it has reached that point before the other calls are made.
    host.hold("blobs/");
    auto running = start(ctx, "install", repair(false));
    host.wait_until_held();
    EXPECT_EQ(call(ctx, "check_update", repair(false)),
              "error Another operation is already running.");
    EXPECT_EQ(call(ctx, "install", repair(true)), "error Another operation is already running.");
    // The hint takes no part in the guard and answers the manifest's digest while the install is
    // still held.
    EXPECT_EQ(
        call(ctx, "release_hint"),
        "ok \"" + testkit::openssl_sha256_of_file(host.tree() / "manifests/1.0.0.json") + "\"");
    EXPECT_TRUE(state->busy.load());
    host.let_go();
    // Bounded at a minute, so a stuck install fails the test instead of hanging it.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(running.get(), R"(ok "1.0.0")");
    EXPECT_FALSE(state->busy.load());
    expect_installed(host.tmp() / "install", host.files_of("1.0.0"));
}

// Commands as FakeContext runs them, with a blocking pool that drops every task unrun.
class DroppingBlockingPool final : public CommandContext {
public:
    // Wraps a FakeContext over the same state, so the busy flag and the kept release it sees are
    // the ones the test checks.
    explicit DroppingBlockingPool(std::shared_ptr<LauncherState> state)
        : inner_(std::move(state)) {}
    void spawn(std::move_only_function<void()> task) const override {
        inner_.spawn(std::move(task));
    }
    void spawn_blocking(std::move_only_function<void()> task) const override {
        // The task is moved into a local and destroyed at the end of this scope without ever being
        // called.
        auto dropped = std::move(task);
    }
    void emit(std::string_view event, std::string payload_json) const override {
        inner_.emit(event, std::move(payload_json));
    }
    void open_url(std::string url) const override { inner_.open_url(std::move(url)); }
    std::shared_ptr<LauncherState> launcher_state() const override {
        return inner_.launcher_state();
    }
    std::expected<shell::Updater, std::string> updater() const override { return inner_.updater(); }
    std::expected<void, std::string> restart(const std::filesystem::path& file) const override {
        return inner_.restart(file);
    }

private:
    FakeContext inner_;
};

TEST(CheckUpdate, APlanningTaskThatNeverEndsWellAnswersAndKeepsTheKeptRelease) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    auto state = make_state(host.tmp().path());
    host.publish("1.0.0", {{"data/a.pak", "first"}});
    FakeContext ctx(state);
    ASSERT_EQ(call(ctx, "check_update", repair(false)).substr(0, 3), "ok ");
    // Published after the check, so the release kept in state stays 1.0.0.
    host.publish("2.0.0", {{"data/a.pak", "second"}});

    DroppingBlockingPool broken(state);
    for (std::string_view command : {"check_update", "install"}) {
        SCOPED_TRACE(command);
        // Both commands must answer the cancellation rather than wait for ever, and release the
        // guard.
        EXPECT_EQ(call(broken, command, repair(false)), "error the planning task was cancelled");
        EXPECT_FALSE(state->busy.load());
    }
    // The working context installs 1.0.0, not 2.0.0: the dropped planning tasks left the release
    // kept by the first check untouched.
    EXPECT_EQ(call(ctx, "install", repair(false)), R"(ok "1.0.0")");
}

}  // namespace
}  // namespace qhv::launcher
