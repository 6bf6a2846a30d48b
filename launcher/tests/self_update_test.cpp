// check_launcher_update and install_launcher_update against an HTTPS release host on
// 127.0.0.1, with packages signed by the real minisign CLI and a "new launcher" that
// records how it was started.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>

#include "fake_context.hpp"
#include "update_kit.hpp"

namespace qhv::launcher {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;
using testkit::TempDir;
using testkit::UpdateHost;

// The error install_launcher_update gives when nothing is pending. The tests compare against it
// with an "error: " prefix.
constexpr std::string_view NOTHING_WAITING = "No launcher update is waiting.";
// Where the release host serves the update document, as the tests change it.
const std::string DOCUMENT = "/launcher/latest.json";

// A launcher build as the release process would ship it: this one writes how it was
// started into `record` and ends.
std::string new_launcher(const fs::path& record) {
    // The script prints its own name ($0) and each argument on separate lines into `record`, then
    // exits 0. The path is shell-quoted so spaces in it survive. Comment lines pad the text to at
    // least 250000 bytes, and the install test checks every progress count against that size.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " +
                         testkit::shell_quote(record.string()) + "\nexit 0\n";
    while (script.size() < 250000) script += "# padding of the new launcher build\n";
    return script;
}

// The running launcher, the command context that reaches it, and the state.
struct Launcher {
    // Members are initialised in declaration order. `dir` must come first because `file` and
    // `state` are built from it, and `ctx` needs `state`.
    TempDir dir;
    fs::path file = dir / "Quorvalen_Halvordine.AppImage";
    std::shared_ptr<LauncherState> state =
        std::make_shared<LauncherState>(dir / "launcher.json", dir / "install", Config{});
    FakeContext ctx{state};

    // The old launcher gets the text "old launcher" and mode 0751. Tests can then tell whether the
    // file was replaced, and whether its mode 0751 was carried over or left as it was.
    explicit Launcher(const UpdateHost& host) {
        testkit::write_file(file, "old launcher");
        fs::permissions(file, static_cast<fs::perms>(0751));
        // The updater settings point at this host's DOCUMENT and name the test key's public half
        // as trusted. updater_target is the file an install replaces.
        ctx.updater_settings =
            testkit::updater_settings(host.url(DOCUMENT), testkit::minisign_keys().key.pubkey_b64);
        ctx.updater_target = file;
    }
    std::optional<std::string> pending_version() {
        // An empty offer gives nullopt. Otherwise only the version is kept, so tests compare
        // against plain strings such as "0.4.0".
        auto offer = state->pending_update.copy();
        return offer ? std::optional(offer->version) : std::nullopt;
    }
};

// The answer: its JSON, or "error: " and its text.
std::string answer_of(const FakeContext::Outcome& out) {
    // There are three layers: no dispatch, a dispatch with no answer, and an answer holding either
    // JSON or an error. An error "x" becomes "error: x".
    if (!out.dispatched) return "not dispatched";
    if (!out.answer) return "no answer";
    return *out.answer ? **out.answer : "error: " + out.answer->error();
}

// Dispatches a call and waits until its task lets go of the reply, answered or not: a
// launcher that restarts answers nothing.
std::optional<shell::Answer> call_to_end(const FakeContext& ctx, std::string_view command) {
    // The promise is fulfilled when the last shared_ptr to Ends is destroyed. By then the reply,
    // which holds a copy inside its callback, has been released by the task.
    struct Ends {
        std::promise<void> ended;
        ~Ends() { ended.set_value(); }
    };
    auto answer = std::make_shared<std::optional<shell::Answer>>();
    std::future<void> ended;
    {
        // ends is created inside this block so that this function's own reference dies at the
        // closing brace. After that, only the reply's copy keeps the promise pending; without the
        // block, ended.wait() would never return.
        auto ends = std::make_shared<Ends>();
        ended = ends->ended.get_future();
        shell::Responder reply([answer, ends](shell::Answer a) { *answer = std::move(a); });
        // When dispatch refuses the command, the reply and ends are destroyed on return and
        // nothing waits on the future.
        if (!dispatch(ctx, command, "{}", reply)) return std::nullopt;
    }
    // Once the task has let go of the reply, `answer` holds the response, or stays empty if the
    // launcher restarted without answering.
    ended.wait();
    return *answer;
}

// The steps share one state, so each step's expected offer depends on the steps before it. After
// the 404 and the malformed document, 0.4.0 is still pending. "v0.5.0" is reported as "0.5.0". The
// running version 0.3.7 answers null and clears the offer, and so does a 204.
TEST(CheckLauncherUpdate, EverySuccessfulCheckReplacesTheOfferAFailedOneKeepsIt) {
    testkit::trust_test_ca();
    UpdateHost host;
    Launcher l(host);
    const std::string url = host.url("/pkg");
    struct Step {
        std::string name;
        int status;
        std::string document;
        std::string answer;
        std::optional<std::string> pending;
    } steps[] = {
        {"an offer with notes", 200,
         testkit::offer_document("0.4.0", url, "s", R"("notes":"Faster.",)"),
         R"({"version":"0.4.0","notes":"Faster."})", "0.4.0"},
        {"endpoint gone", 404, "", "error: Could not fetch a valid release JSON from the remote",
         "0.4.0"},
        {"not a document", 200, R"({"notes":"x"})",
         "error: missing field `version` at line 1 column 13", "0.4.0"},
        {"a newer offer, written with a v", 200, testkit::offer_document("v0.5.0", url, "s"),
         R"({"version":"0.5.0","notes":null})", "0.5.0"},
        {"the running version", 200, testkit::offer_document("0.3.7", url, "s"), "null",
         std::nullopt},
        {"an offer again", 200, testkit::offer_document("0.4.1", url, "s"),
         R"({"version":"0.4.1","notes":null})", "0.4.1"},
        {"nothing to say", 204, "", "null", std::nullopt},
    };
    // Not guarded: it answers while another operation runs.
    l.state->busy = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        host.serve(DOCUMENT, step.status, step.document);
        EXPECT_EQ(answer_of(l.ctx.call("check_launcher_update")), step.answer);
        EXPECT_EQ(l.pending_version(), step.pending);
    }
    // The check neither set nor cleared the busy flag.
    EXPECT_TRUE(l.state->busy);
    // busy is cleared so the install reaches the pending-offer test. The last step (204) removed
    // the offer, so the install answers NOTHING_WAITING, busy ends false and no events are sent.
    l.state->busy = false;
    EXPECT_EQ(answer_of(l.ctx.call("install_launcher_update")),
              "error: " + std::string(NOTHING_WAITING));
    EXPECT_FALSE(l.state->busy);
    EXPECT_TRUE(l.ctx.events().empty());
}

// The endpoint is plain http and the key is empty, so the updater cannot be built and the check
// fails before any request. An empty host.requests() confirms that nothing was fetched.
TEST(CheckLauncherUpdate, AnswersTheUpdatersBuildFailure) {
    UpdateHost host;
    Launcher l(host);
    l.ctx.updater_settings =
        R"({"endpoints":["http://127.0.0.1:9/launcher/latest.json"],"pubkey":""})";
    EXPECT_EQ(answer_of(l.ctx.call("check_launcher_update")),
              "error: The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_TRUE(host.requests().empty());
}

TEST(InstallLauncherUpdate, ReplacesTheLauncherAndStartsItAgain) {
    testkit::trust_test_ca();
    TempDir work;
    const fs::path record = work / "started-with";
    const std::string package = new_launcher(record);
    testkit::write_file(work / "package", package);
    // Prehashed mode with the trusted comment "version:0.4.0", which matches the version the offer
    // announces.
    const std::string signature =
        testkit::minisign_file(testkit::minisign_keys().key, work / "package",
                               testkit::SignMode::Prehashed, "version:0.4.0");
    UpdateHost host;
    host.route("/whole", [&](httplib::Response& res) { testkit::serve_whole(res, package); });
    host.route("/chunked", [&](httplib::Response& res) { testkit::serve_chunked(res, package); });
    // The package is served whole, so total is its size, then chunked with no known length, so
    // total is null.
    for (const auto& [path, total] :
         {std::pair<std::string, std::string>{"/whole", std::to_string(package.size())},
          std::pair<std::string, std::string>{"/chunked", "null"}}) {
        SCOPED_TRACE(path);
        // Removing the record means each round reads a record written by its own restart.
        fs::remove(record);
        Launcher l(host);
        host.serve(DOCUMENT, 200, testkit::offer_document("0.4.0", host.url(path), signature));
        ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
                  R"({"version":"0.4.0","notes":null})");
        // A failed check in between: the earlier offer is the one installed.
        host.serve(DOCUMENT, 500, "");
        ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
                  "error: Could not fetch a valid release JSON from the remote");

        // call_to_end is used because a restarting launcher never answers, so the test has to wait
        // for the task to release its reply.
        const auto answer = call_to_end(l.ctx, "install_launcher_update");
        EXPECT_FALSE(answer) << "a restarting launcher answers nothing";

        const auto events = l.ctx.events();
        ASSERT_GT(events.size(), 1u);
        std::uint64_t done = 0;
        for (const auto& e : events) {
            EXPECT_EQ(e.name, "launcher-progress");
            const auto comma = e.payload.find(',');
            // substr(8) skips the 8 characters of `{"done":`. For a payload
            // `{"done":4096,"total":null}`, now = 4096.
            const std::uint64_t now = std::stoull(e.payload.substr(8, comma - 8));
            // The done counts must strictly increase, and the last one must equal the package
            // size.
            EXPECT_GT(now, done);
            done = now;
            EXPECT_EQ(e.payload,
                      R"({"done":)" + std::to_string(now) + R"(,"total":)" + total + "}");
        }
        EXPECT_EQ(done, package.size());

        EXPECT_EQ(testkit::file_text(l.file), package);
        EXPECT_EQ(testkit::mode_of(l.file), 0751u);
        const auto started = l.ctx.restarted();
        ASSERT_EQ(started.size(), 1u);
        int status = 0;
        // Reaping the started process ensures it has finished writing the record before the record
        // is read.
        ASSERT_EQ(::waitpid(started[0], &status, 0), started[0]);
        EXPECT_EQ(testkit::file_text(record), testkit::restart_record(l.file));
        // The process would be gone: the flag stays set, the offer stays kept.
        EXPECT_TRUE(l.state->busy);
        EXPECT_EQ(l.pending_version(), "0.4.0");
    }
}

// There are three failures: a signature by the other key, a legacy-mode signature whose trusted
// comment names 0.4.2 while the offer says 0.4.0, and a package URL that answers 404. Each must
// leave the offer, the file and its mode as they were, clear busy and start nothing.
TEST(InstallLauncherUpdate, FailuresClearBusyAndKeepTheOffer) {
    testkit::trust_test_ca();
    TempDir work;
    const std::string package = new_launcher(work / "never");
    testkit::write_file(work / "package", package);
    const std::string foreign =
        testkit::minisign_file(testkit::minisign_keys().other, work / "package");
    const std::string other_version = testkit::minisign_file(
        testkit::minisign_keys().key, work / "package", testkit::SignMode::Legacy, "version:0.4.2");
    UpdateHost host;
    host.route("/pkg", [&](httplib::Response& res) { testkit::serve_whole(res, package); });
    struct Row {
        std::string name;
        std::string path;
        std::string signature;
        std::string error;
    } rows[] = {
        {"signed with another key", "/pkg", foreign,
         "The signature was created with a different key than the one provided"},
        {"signed for another version", "/pkg", other_version,
         "The update was signed for version 0.4.2 but the update endpoint announced version "
         "0.4.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"package missing", "/gone", foreign, "Download request failed with status: 404 Not Found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Launcher l(host);
        host.serve(DOCUMENT, 200,
                   testkit::offer_document("0.4.0", host.url(row.path), row.signature));
        ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
                  R"({"version":"0.4.0","notes":null})");
        EXPECT_EQ(answer_of(l.ctx.call("install_launcher_update")), "error: " + row.error);
        EXPECT_FALSE(l.state->busy);
        EXPECT_EQ(l.pending_version(), "0.4.0");
        EXPECT_EQ(testkit::file_text(l.file), "old launcher");
        EXPECT_EQ(testkit::mode_of(l.file), 0751u);
        EXPECT_TRUE(l.ctx.restarted().empty());
    }
}

// Someone on the network who answers the https request with a redirect to plain http
// chooses nothing: the check and the download both fail by name, and the launcher, its
// offer and its file stay as they were.
TEST(LauncherUpdate, RedirectsToPlainHttpAreRefused) {
    testkit::trust_test_ca();
    TempDir work;
    const std::string package = new_launcher(work / "never");
    testkit::write_file(work / "package", package);
    const std::string signature =
        testkit::minisign_file(testkit::minisign_keys().key, work / "package");
    // Would offer a newer launcher and send the signed package.
    testkit::LoopbackServer plain;
    // Counts every request the plain http server receives. It must stay at zero, which shows
    // neither redirect was followed.
    std::atomic<int> plain_hits = 0;
    plain.server().Get(DOCUMENT, [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        res.set_content(testkit::offer_document("0.9.0", plain.base() + "/pkg", signature),
                        "application/json");
    });
    plain.server().Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        testkit::serve_whole(res, package);
    });
    plain.start();
    UpdateHost host;
    // The package URL in the offer leads to this route, which redirects to the plain server's
    // /pkg.
    host.route("/pkg", [&](httplib::Response& res) { res.set_redirect(plain.base() + "/pkg"); });
    Launcher l(host);
    // The first check succeeds over https and leaves 0.4.0 pending, with the package URL pointing
    // at the redirecting route.
    host.serve(DOCUMENT, 200, testkit::offer_document("0.4.0", host.url("/pkg"), signature));
    ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
              R"({"version":"0.4.0","notes":null})");

    // From now on the document itself redirects to plain http. The check must refuse it and keep
    // the earlier offer.
    host.route(DOCUMENT,
               [&](httplib::Response& res) { res.set_redirect(plain.base() + DOCUMENT); });
    EXPECT_EQ(answer_of(l.ctx.call("check_launcher_update")),
              "error: redirect to a non-https address refused: " + plain.base() + DOCUMENT);
    EXPECT_EQ(l.pending_version(), "0.4.0");

    // The install follows the kept offer to host's /pkg, gets the redirect and refuses it before
    // any byte arrives, so no launcher-progress event is sent.
    EXPECT_EQ(answer_of(l.ctx.call("install_launcher_update")),
              "error: redirect to a non-https address refused: " + plain.base() + "/pkg");
    EXPECT_FALSE(l.state->busy);
    EXPECT_EQ(l.pending_version(), "0.4.0");
    EXPECT_EQ(testkit::file_text(l.file), "old launcher");
    EXPECT_EQ(testkit::mode_of(l.file), 0751u);
    EXPECT_TRUE(l.ctx.restarted().empty());
    for (const auto& e : l.ctx.events()) EXPECT_NE(e.name, "launcher-progress");
    EXPECT_EQ(plain_hits.load(), 0);
}

TEST(InstallLauncherUpdate, RefusedWhileAnotherOperationRuns) {
    testkit::trust_test_ca();
    UpdateHost host;
    Launcher l(host);
    host.serve(DOCUMENT, 200, testkit::offer_document("0.4.0", host.url("/pkg"), "s"));
    ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
              R"({"version":"0.4.0","notes":null})");
    // The request count is taken before the refused install, to show it fetched nothing.
    const std::size_t before = host.requests().size();
    l.state->busy = true;
    EXPECT_EQ(answer_of(l.ctx.call("install_launcher_update")),
              "error: Another operation is already running.");
    // The flag belongs to the other operation, so a refused install leaves it set.
    EXPECT_TRUE(l.state->busy);
    EXPECT_EQ(host.requests().size(), before);
    EXPECT_EQ(l.pending_version(), "0.4.0");
}

}  // namespace
}  // namespace qhv::launcher
