/*
 * Tests the install command through FakeContext against a ReleaseHost that serves published
 * releases from a temporary folder. Install needs a game copy and a release kept by an earlier
 * check_update in the same state, reports each step as a progress event and leaves busy cleared.
 * The tests compare those events as whole JSON strings, built by progress, and check the files
 * written under the install folder.
 */
#include <gtest/gtest.h>

#include "fake_context.hpp"
#include "release_host.hpp"

namespace qhv::launcher {
namespace {

using namespace testing;

constexpr std::string_view GAME_MISSING =
    "error Thalcorran: Quorvalen wasn't found. Point the launcher at your GOG or Steam copy "
    "first.";

// The payloads of the events named progress, in the order they were sent.
std::vector<std::string> progress_payloads(const FakeContext& ctx) {
    std::vector<std::string> out;
    for (const auto& e : ctx.events())
        if (e.name == "progress") out.push_back(e.payload);
    return out;
}

// Builds a payload exactly as the launcher writes it, field order included, so whole strings can
// be compared.
std::string progress(std::string_view phase, int done, int total, int files_done, int files_total) {
    return "{\"phase\":\"" + std::string(phase) + "\",\"done_bytes\":" + std::to_string(done) +
           ",\"total_bytes\":" + std::to_string(total) +
           ",\"files_done\":" + std::to_string(files_done) +
           ",\"files_total\":" + std::to_string(files_total) + "}";
}

TEST(Install, NeedsAGameCopyThenAKeptRelease) {
    struct Row {
        std::string_view what;
        bool with_game;
        bool check_first;  // against a host with nothing published
        std::string_view answer;
    } rows[] = {
        {"no game copy anywhere, no check", false, false, GAME_MISSING},
        {"no check since start", true, false, "error Check for updates first."},
        {"the last check found nothing published", true, true, "error Check for updates first."},
    };
    // A fresh host and state for each row, so no row sees another's check or files.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReleaseHost host;
        auto state = make_state(host.tmp().path(), row.with_game);
        FakeContext ctx(state);
        if (row.check_first) {
            ASSERT_EQ(call(ctx, "check_update", repair(false)).substr(0, 3), "ok ");
        }
        EXPECT_EQ(call(ctx, "install", repair(false)), row.answer);
        // Every refusal leaves busy cleared and creates no install folder.
        EXPECT_FALSE(state->busy.load());
        EXPECT_FALSE(fs::exists(host.tmp() / "install"));
    }
}

TEST(Install, AFailedInstallLeavesTheKeptReleaseForTheNextOne) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    auto state = make_state(host.tmp().path());
    FakeContext ctx(state);
    host.publish("1.0.0", {{"data/a.pak", "payload that fails first"}});
    ASSERT_EQ(call(ctx, "check_update", repair(false)).substr(0, 3), "ok ");

    const std::string sha = testkit::openssl_sha256("payload that fails first");
    // Blobs are stored by content: blobs/<first two hex digits of the SHA-256>/<SHA-256>.
    const std::string blob = "blobs/" + sha.substr(0, 2) + "/" + sha;
    host.refuse(blob, 500);
    EXPECT_EQ(call(ctx, "install", repair(false)),
              "error network or storage error: " + blob + ": HTTP 500 Internal Server Error");
    EXPECT_FALSE(state->busy.load());
    // The failed install keeps the checked release, so the next install needs no new check.
    ASSERT_TRUE(state->checked_release.copy());

    // After refuse(blob, 0) the same blob is served, and the second install succeeds from the
    // release kept before.
    host.refuse(blob, 0);
    EXPECT_EQ(call(ctx, "install", repair(false)), R"(ok "1.0.0")");
    EXPECT_EQ(testkit::file_text(host.tmp() / "install/data/a.pak"), "payload that fails first");
    EXPECT_TRUE(state->checked_release.copy());
}

TEST(Install, ReportsEveryStepAsAProgressEvent) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    FakeContext ctx(make_state(host.tmp().path()));
    // Two files of one content: one payload of 64 bytes, two files to write.
    const std::string content(64, 'p');
    host.publish("1.0.0", {{"bin/game", content}, {"data/same.pak", content}});
    ASSERT_EQ(call(ctx, "check_update", repair(false)).substr(0, 3), "ok ");
    ASSERT_EQ(call(ctx, "install", repair(false)), R"(ok "1.0.0")");
    // Identical content is downloaded once, so the download phase counts 1 file and 64 bytes while
    // the install phase counts 2 files; done repeats the final totals.
    EXPECT_EQ(progress_payloads(ctx), (std::vector<std::string>{
                                          progress("download", 0, 64, 0, 1),
                                          progress("download", 64, 64, 0, 1),
                                          progress("download", 64, 64, 1, 1),
                                          progress("install", 64, 64, 1, 2),
                                          progress("install", 64, 64, 2, 2),
                                          progress("done", 64, 64, 2, 2),
                                      }));
}

TEST(Install, ARepairOfACompleteFolderWritesOnlyTheInstalledState) {
    QHV_REQUIRE_TEST_RELEASE_KEY();
    ReleaseHost host;
    FakeContext ctx(make_state(host.tmp().path()));
    host.publish("1.0.0", {{"data/a.pak", std::string(3000, 'a')}});
    ASSERT_EQ(call(ctx, "check_update", repair(false)).substr(0, 3), "ok ");
    ASSERT_EQ(call(ctx, "install", repair(false)), R"(ok "1.0.0")");
    // Only the events after this point belong to the repair.
    const std::size_t before = progress_payloads(ctx).size();
    const fs::path installed = host.tmp() / "install/.qhv/installed.json";
    // The folder is complete except for a damaged installed.json.
    testkit::write_file(installed, "stale");

    EXPECT_EQ(call(ctx, "install", repair(true)), R"(ok "1.0.0")");
    const auto events = progress_payloads(ctx);
    // Nothing to download or write: zero totals, then done.
    EXPECT_EQ(
        std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before),
                                 events.end()),
        (std::vector<std::string>{progress("download", 0, 0, 0, 0), progress("done", 0, 0, 0, 0)}));
    // installed.json is rewritten to match the published manifest byte for byte.
    EXPECT_EQ(testkit::file_text(installed),
              testkit::file_text(host.tree() / "manifests/1.0.0.json"));
}

}  // namespace
}  // namespace qhv::launcher
