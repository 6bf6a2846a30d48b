// check_launcher_update and install_launcher_update against an HTTPS release host on
// 127.0.0.1, with packages signed by the real minisign CLI and a "new launcher" that
// records how it was started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <mutex>

#include "fake_context.hpp"
#include "update_kit.hpp"

namespace qhv::launcher {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;
using testkit::LoopbackServer;
using testkit::TempDir;

constexpr std::string_view NOTHING_WAITING = "No launcher update is waiting.";

// The release host: the update document and the packages, changed by the tests as they go.
class Host {
public:
    Host() : srv_(testkit::test_pki().server) {
        srv_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            ++requests_;
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                return;
            }
            it->second(res);
        });
        srv_.start();
    }
    std::string url(const std::string& path) const { return srv_.base() + path; }
    void route(const std::string& path, std::function<void(httplib::Response&)> fn) {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(fn);
    }
    void document(int status, std::string body) {
        route("/launcher/latest.json", [status, body](httplib::Response& res) {
            res.status = status;
            if (!body.empty()) res.set_content(body, "application/json");
        });
    }
    int requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    LoopbackServer srv_;
    std::mutex mu_;
    std::map<std::string, std::function<void(httplib::Response&)>> routes_;
    int requests_ = 0;
};

std::string offer_document(std::string_view version, const std::string& url,
                           const std::string& signature, std::string_view notes_member = "") {
    return R"({"version":")" + std::string(version) + R"(",)" + std::string(notes_member) +
           R"("platforms":{"linux-x86_64-appimage":{"url":")" + url + R"(","signature":")" +
           signature + R"("}}})";
}

struct Keys {
    TempDir dir;
    testkit::MinisignKey key = testkit::make_minisign_key(dir.path(), "launcher");
    testkit::MinisignKey other = testkit::make_minisign_key(dir.path(), "other");
};
const Keys& keys() {
    static const Keys k;
    return k;
}

// A launcher build as the release process would ship it: this one writes how it was
// started into `record` and ends.
std::string new_launcher(const fs::path& record) {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " +
                         testkit::shell_quote(record.string()) + "\nexit 0\n";
    while (script.size() < 250000) script += "# padding of the new launcher build\n";
    return script;
}

// The running launcher, the command context that reaches it, and the state.
struct Launcher {
    TempDir dir;
    fs::path file = dir / "Quorvalen_Halvordine.AppImage";
    std::shared_ptr<LauncherState> state =
        std::make_shared<LauncherState>(dir / "launcher.json", dir / "install", Config{});
    FakeContext ctx{state};

    explicit Launcher(const Host& host) {
        testkit::write_file(file, "old launcher");
        fs::permissions(file, static_cast<fs::perms>(0751));
        ctx.updater_settings = R"({"endpoints":[")" + host.url("/launcher/latest.json") +
                               R"("],"pubkey":")" + keys().key.pubkey_b64 +
                               R"(","windows":{"installMode":"passive"}})";
        ctx.updater_target = file;
    }
    std::optional<std::string> pending_version() {
        auto offer = state->pending_update.copy();
        return offer ? std::optional(offer->version) : std::nullopt;
    }
};

// The answer: its JSON, or "error: " and its text.
std::string answer_of(const FakeContext::Outcome& out) {
    if (!out.dispatched) return "not dispatched";
    if (!out.answer) return "no answer";
    return *out.answer ? **out.answer : "error: " + out.answer->error();
}

// Dispatches a call and waits until its task lets go of the reply, answered or not: a
// launcher that restarts answers nothing.
std::optional<shell::Answer> call_to_end(const FakeContext& ctx, std::string_view command) {
    struct Ends {
        std::promise<void> ended;
        ~Ends() { ended.set_value(); }
    };
    auto answer = std::make_shared<std::optional<shell::Answer>>();
    std::future<void> ended;
    {
        auto ends = std::make_shared<Ends>();
        ended = ends->ended.get_future();
        shell::Responder reply([answer, ends](shell::Answer a) { *answer = std::move(a); });
        if (!dispatch(ctx, command, "{}", reply)) return std::nullopt;
    }
    ended.wait();
    return *answer;
}

std::string own_arguments_after(const fs::path& argv0) {
    const std::string all = testkit::file_text("/proc/self/cmdline");
    std::string out = argv0.string() + "\n";
    std::size_t start = all.find('\0') + 1;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        out += all.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(CheckLauncherUpdate, EverySuccessfulCheckReplacesTheOfferAFailedOneKeepsIt) {
    testkit::trust_test_ca();
    Host host;
    Launcher l(host);
    const std::string url = host.url("/pkg");
    struct Step {
        std::string name;
        int status;
        std::string document;
        std::string answer;
        std::optional<std::string> pending;
    } steps[] = {
        {"an offer with notes", 200, offer_document("0.4.0", url, "s", R"("notes":"Faster.",)"),
         R"({"version":"0.4.0","notes":"Faster."})", "0.4.0"},
        {"endpoint gone", 404, "", "error: Could not fetch a valid release JSON from the remote",
         "0.4.0"},
        {"not a document", 200, R"({"notes":"x"})",
         "error: missing field `version` at line 1 column 13", "0.4.0"},
        {"a newer offer, written with a v", 200, offer_document("v0.5.0", url, "s"),
         R"({"version":"0.5.0","notes":null})", "0.5.0"},
        {"the running version", 200, offer_document("0.3.7", url, "s"), "null", std::nullopt},
        {"an offer again", 200, offer_document("0.4.1", url, "s"),
         R"({"version":"0.4.1","notes":null})", "0.4.1"},
        {"nothing to say", 204, "", "null", std::nullopt},
    };
    // Not guarded: it answers while another operation runs.
    l.state->busy = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        host.document(step.status, step.document);
        EXPECT_EQ(answer_of(l.ctx.call("check_launcher_update")), step.answer);
        EXPECT_EQ(l.pending_version(), step.pending);
    }
    EXPECT_TRUE(l.state->busy);
    l.state->busy = false;
    EXPECT_EQ(answer_of(l.ctx.call("install_launcher_update")),
              "error: " + std::string(NOTHING_WAITING));
    EXPECT_FALSE(l.state->busy);
    EXPECT_TRUE(l.ctx.events().empty());
}

TEST(CheckLauncherUpdate, AnswersTheUpdatersBuildFailure) {
    Host host;
    Launcher l(host);
    l.ctx.updater_settings =
        R"({"endpoints":["http://127.0.0.1:9/launcher/latest.json"],"pubkey":""})";
    EXPECT_EQ(answer_of(l.ctx.call("check_launcher_update")),
              "error: The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_EQ(host.requests(), 0);
}

TEST(InstallLauncherUpdate, ReplacesTheLauncherAndStartsItAgain) {
    testkit::trust_test_ca();
    TempDir work;
    const fs::path record = work / "started-with";
    const std::string package = new_launcher(record);
    testkit::write_file(work / "package", package);
    const std::string signature = testkit::minisign_file(
        keys().key, work / "package", testkit::SignMode::Prehashed, "version:0.4.0");
    Host host;
    host.route("/whole", [&](httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
    host.route("/chunked", [&](httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset,
                                                                         httplib::DataSink& sink) {
            if (offset >= package.size()) {
                sink.done();
                return true;
            }
            sink.write(package.data() + offset, std::min<size_t>(50000, package.size() - offset));
            return true;
        });
    });
    for (const auto& [path, total] :
         {std::pair<std::string, std::string>{"/whole", std::to_string(package.size())},
          std::pair<std::string, std::string>{"/chunked", "null"}}) {
        SCOPED_TRACE(path);
        fs::remove(record);
        Launcher l(host);
        host.document(200, offer_document("0.4.0", host.url(path), signature));
        ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
                  R"({"version":"0.4.0","notes":null})");
        // A failed check in between: the earlier offer is the one installed.
        host.document(500, "");
        ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
                  "error: Could not fetch a valid release JSON from the remote");

        const auto answer = call_to_end(l.ctx, "install_launcher_update");
        EXPECT_FALSE(answer) << "a restarting launcher answers nothing";

        const auto events = l.ctx.events();
        ASSERT_GT(events.size(), 1u);
        std::uint64_t done = 0;
        for (const auto& e : events) {
            EXPECT_EQ(e.name, "launcher-progress");
            const auto comma = e.payload.find(',');
            const std::uint64_t now = std::stoull(e.payload.substr(8, comma - 8));
            EXPECT_GT(now, done);
            done = now;
            EXPECT_EQ(e.payload,
                      R"({"done":)" + std::to_string(now) + R"(,"total":)" + total + "}");
        }
        EXPECT_EQ(done, package.size());

        EXPECT_EQ(testkit::file_text(l.file), package);
        EXPECT_EQ(mode_of(l.file), 0751u);
        const auto started = l.ctx.restarted();
        ASSERT_EQ(started.size(), 1u);
        int status = 0;
        ASSERT_EQ(::waitpid(started[0], &status, 0), started[0]);
        EXPECT_EQ(testkit::file_text(record), own_arguments_after(l.file));
        // The process would be gone: the flag stays set, the offer stays kept.
        EXPECT_TRUE(l.state->busy);
        EXPECT_EQ(l.pending_version(), "0.4.0");
    }
}

TEST(InstallLauncherUpdate, FailuresClearBusyAndKeepTheOffer) {
    testkit::trust_test_ca();
    TempDir work;
    const std::string package = new_launcher(work / "never");
    testkit::write_file(work / "package", package);
    const std::string foreign = testkit::minisign_file(keys().other, work / "package");
    const std::string other_version = testkit::minisign_file(
        keys().key, work / "package", testkit::SignMode::Legacy, "version:0.4.2");
    Host host;
    host.route("/pkg", [&](httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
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
        host.document(200, offer_document("0.4.0", host.url(row.path), row.signature));
        ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
                  R"({"version":"0.4.0","notes":null})");
        EXPECT_EQ(answer_of(l.ctx.call("install_launcher_update")), "error: " + row.error);
        EXPECT_FALSE(l.state->busy);
        EXPECT_EQ(l.pending_version(), "0.4.0");
        EXPECT_EQ(testkit::file_text(l.file), "old launcher");
        EXPECT_EQ(mode_of(l.file), 0751u);
        EXPECT_TRUE(l.ctx.restarted().empty());
    }
}

TEST(InstallLauncherUpdate, RefusedWhileAnotherOperationRuns) {
    testkit::trust_test_ca();
    Host host;
    Launcher l(host);
    host.document(200, offer_document("0.4.0", host.url("/pkg"), "s"));
    ASSERT_EQ(answer_of(l.ctx.call("check_launcher_update")),
              R"({"version":"0.4.0","notes":null})");
    const int before = host.requests();
    l.state->busy = true;
    EXPECT_EQ(answer_of(l.ctx.call("install_launcher_update")),
              "error: Another operation is already running.");
    EXPECT_TRUE(l.state->busy);
    EXPECT_EQ(host.requests(), before);
    EXPECT_EQ(l.pending_version(), "0.4.0");
}

}  // namespace
}  // namespace qhv::launcher
