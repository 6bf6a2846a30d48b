// The demo that `scripts/run` starts, made by demo/demo.sh into temporary folders and read
// back with the core: its release verifies against its own key, installs and starts, its
// stand-in copy is found by detection, its second version is published on request, and
// the launcher it starts sees only the demo's folders.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qhv/format.hpp"
#include "qhv/install.hpp"
#include "qhv/planner.hpp"
#include "qhv/probe.hpp"
#include "qhv/source.hpp"
#include "qhv/steam.hpp"
#include "testkit.hpp"

namespace qhv {
namespace {

using testkit::CommandResult;
using testkit::file_text;
using testkit::must_run;
using testkit::run_command;
using testkit::shell_quote;
using testkit::TempDir;
namespace fs = std::filesystem;

// Every fetch in these tests reads this channel; its name matches the channel file that the rerun
// test expects to stay unchanged.
constexpr const char* CHANNEL = "stable-linux";
// The app id the demo is made for by default; the detection test also probes with a different id.
constexpr const char* APP_ID = "2731001";

// The script path is quoted, but args are appended as given, so callers quote each path they pass.
std::string demo_command(const std::string& args) {
    return "bash " + shell_quote(QHV_DEMO_SCRIPT) + " " + args;
}
// Each demo subcommand used here takes the demo folder first, then the publishing tool to use,
// both quoted.
std::string publisher_args(const fs::path& dir) {
    return shell_quote(dir.string()) + " --publisher " + shell_quote(QHV_TOOLS_DIR "/qhv-publish");
}

// The rerun test calls this twice on one folder to check that a second make leaves the kept files
// as they were.
void make_demo(const fs::path& dir, const std::string& app_id = APP_ID) {
    must_run(demo_command("make " + publisher_args(dir) + " --app-id " + app_id));
}
// Unlike make_demo, this returns the result instead of requiring success, because a second call is
// expected to fail once the last version is out.
CommandResult publish_next(const fs::path& dir) {
    return run_command(demo_command("publish-next " + publisher_args(dir)));
}

// The Base64 of the key's public half, as the openssl CLI derives it.
std::string public_key_of(const fs::path& pem) {
    // For an Ed25519 key the DER public key ends with the 32 raw key bytes. Base64 of 32 bytes is
    // 11 four-character groups, 44 characters with one padding sign, and -w0 adds no line break,
    // so any other length means the pipeline failed.
    CommandResult r = run_command("openssl pkey -in " + shell_quote(pem.string()) +
                                  " -pubout -outform DER | tail -c 32 | base64 -w0");
    if (r.exit_code != 0 || r.output.size() != 44)
        throw std::runtime_error("public key of " + pem.string() + ": " + r.output);
    return r.output;
}

// Releases are read from the demo's release folder; the install folder defaults to empty for tests
// that only fetch.
Installer installer_for(const fs::path& demo, std::string key, fs::path install_dir = {}) {
    return Installer{std::move(key), std::move(install_dir),
                     source_from_base((demo / "release").string())};
}

// Turns a fetch error into an exception carrying its text, which gtest reports as a failure of the
// running test.
Release fetch_ok(const Installer& installer) {
    auto release = fetch_release(installer, CHANNEL);
    if (!release) throw std::runtime_error(error_text(release.error()));
    return std::move(*release);
}

// Plans and installs with a progress callback that ignores every update; if either step fails, its
// error text is thrown.
void install_ok(const Installer& installer, const Release& release) {
    auto plan = plan_install(installer, release, false);
    if (!plan) throw std::runtime_error(error_text(plan.error()));
    auto done = install_release(installer, release, *plan, [](const InstallProgress&) {});
    if (!done) throw std::runtime_error(error_text(done.error()));
}

// Keeps only the paths, in plan order, so the comparison checks order as well as names.
std::vector<std::string> paths_of(const std::vector<FileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
}

TEST(DemoRelease, VerifiesAgainstTheDemoKeyAndNoOther) {
    TempDir tmp;
    make_demo(tmp / "demo");
    const std::string demo_key = public_key_of(tmp / "demo" / "release.pem");
    const std::string other_key = testkit::make_ed25519_key(tmp.path(), "other").public_b64;
    struct Case {
        const char* name;
        std::string key;
        std::string expected;  // version, or the error text
    };
    const Case cases[] = {
        {"the demo key", demo_key, "1.0.0"},
        {"another key", other_key,
         "release check failed: manifest signature does not match the release key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = fetch_release(installer_for(tmp / "demo", c.key), CHANNEL);
        // Folding success and failure into one string lets each case state either the version it
        // expects or the exact error text.
        EXPECT_EQ(release ? release->manifest.version : error_text(release.error()), c.expected);
    }
}

TEST(DemoRelease, InstallsAndItsProgramSaysItStartedFromTheInstallFolder) {
    TempDir tmp;
    make_demo(tmp / "demo");
    // The folder name holds a space, so the install and the later cd must both handle it; the
    // expected output names this exact path.
    const fs::path install_dir = tmp / "Quorvalen Halvordine";
    const Installer installer =
        installer_for(tmp / "demo", public_key_of(tmp / "demo" / "release.pem"), install_dir);
    const Release release = fetch_ok(installer);
    // The launch entry is checked before installing, because the start command below runs this
    // relative path.
    ASSERT_EQ(launch_entry(release.manifest), "bin/quorvalen-halvordine");
    install_ok(installer, release);

    // As the launcher starts it: from the install folder; no display, so no window either.
    const CommandResult started =
        run_command("cd " + shell_quote(install_dir.string()) +
                    " && env -u DISPLAY -u WAYLAND_DISPLAY sh bin/quorvalen-halvordine");
    EXPECT_EQ(started.exit_code, 0);
    // The output must be exactly this one newline-terminated line, naming the absolute install
    // folder the program was started from.
    EXPECT_EQ(started.output, "Quorvalen Halvordine 1.0.0 (demo stand-in) started from " +
                                  install_dir.string() + "\n");
}

TEST(DemoCopy, IsFoundByDetectionInTheDemoHome) {
    TempDir tmp;
    make_demo(tmp / "demo");
    const fs::path home = tmp / "demo" / "home";
    const fs::path copy = home / ".local/share/Steam/steamapps/common/Thalcorran Quorvalen";
    // The launcher's own app id matches exactly; a launcher built for another id still finds
    // the copy by its name.
    for (const char* app_id : {APP_ID, "7000007"}) {
        SCOPED_TRACE(app_id);
        auto probe = probe_candidates(steam_candidates(home, app_id));
        auto found = probe.next();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->store, Store::steam);
        EXPECT_EQ(found->path, copy);
        // The marker must be a file directly inside the copy, and either of the two names counts.
        EXPECT_EQ(found->marker.parent_path(), copy);
        EXPECT_TRUE(std::set<std::string>({"QUOR.EXE", "QUOR.TRE"})
                        .contains(found->marker.filename().string()));
        // An empty second next() shows the demo home yields exactly one match for each id.
        EXPECT_FALSE(probe.next().has_value());
    }
}

TEST(DemoPublishNext, OffersTheSecondVersionAsAnUpdateThenStops) {
    TempDir tmp;
    const fs::path demo = tmp / "demo";
    make_demo(demo);
    const fs::path install_dir = tmp / "install";
    const Installer installer =
        installer_for(demo, public_key_of(demo / "release.pem"), install_dir);
    // Version 1.0.0 is installed first, so the later plan for 1.1.0 has installed files to compare
    // against.
    install_ok(installer, fetch_ok(installer));

    const CommandResult next = publish_next(demo);
    ASSERT_EQ(next.exit_code, 0) << next.output;
    const Release second = fetch_ok(installer);
    EXPECT_EQ(second.manifest.version, "1.1.0");
    auto plan = plan_install(installer, second, false);
    ASSERT_TRUE(plan.has_value()) << error_text(plan.error());
    // The bulk of the game is the same in both versions and is not downloaded again.
    EXPECT_EQ(paths_of(plan->files_to_write),
              (std::vector<std::string>{"VERSION", "data/briefing.txt", "data/patch-notes.txt"}));
    // A download under 1000 bytes confirms that only the three small changed files are fetched.
    EXPECT_LT(plan->download_bytes, 1000u);
    EXPECT_FALSE(plan->up_to_date);

    // A second publish-next has no further version to publish; it must fail with a message naming
    // 1.1.0 and leave the channel at 1.1.0.
    const CommandResult after_last = publish_next(demo);
    EXPECT_NE(after_last.exit_code, 0);
    EXPECT_NE(after_last.output.find("already holds its last version, 1.1.0"), std::string::npos)
        << after_last.output;
    EXPECT_EQ(fetch_ok(installer).manifest.version, "1.1.0");
}

TEST(DemoMake, RunAgainKeepsTheKeyTheFilesAndThePublishedVersion) {
    TempDir tmp;
    const fs::path demo = tmp / "demo";
    make_demo(demo);
    ASSERT_EQ(publish_next(demo).exit_code, 0);
    // One file of each kind: the signing key, the channel file, and a data file from each
    // version's copy; file_text compares their full contents.
    const std::vector<fs::path> kept = {"release.pem", "release/channels/stable-linux.json",
                                        "stand-in/1.0.0/data/sector.pak",
                                        "stand-in/1.1.0/data/sector.pak"};
    std::map<fs::path, std::string> before;
    for (const auto& rel : kept) before[rel] = file_text(demo / rel);

    // A second make on the same folder; the version check at the end shows the channel still
    // offers 1.1.0 afterwards.
    make_demo(demo);
    for (const auto& rel : kept) {
        SCOPED_TRACE(rel.string());
        EXPECT_EQ(file_text(demo / rel), before[rel]);
    }
    EXPECT_EQ(fetch_ok(installer_for(demo, public_key_of(demo / "release.pem"))).manifest.version,
              "1.1.0");
}

// What the started program sees: the demo's home, XDG folders and release host, whatever
// the caller had; the display's cookie and runtime folder stay the caller's.
TEST(DemoStart, GivesTheProgramTheDemoFoldersAndNeverTheCallers) {
    TempDir tmp;
    const fs::path demo = tmp / "demo";
    make_demo(demo);
    const fs::path user = tmp / "user";
    testkit::write_file(user / ".Xauthority", "cookie");
    // The caller has no XAUTHORITY, QHV_CDN or GSETTINGS_BACKEND and uses its own HOME and XDG
    // folders, so every demo value expected below can only come from the start command.
    const std::string caller =
        "env -u XAUTHORITY -u QHV_CDN -u GSETTINGS_BACKEND HOME=" + shell_quote(user.string()) +
        " XDG_CONFIG_HOME=/user/config XDG_DATA_HOME=/user/data XDG_CACHE_HOME=/user/cache"
        " XDG_STATE_HOME=/user/state XDG_RUNTIME_DIR=/run/user/4242 ";
    const CommandResult r =
        run_command(caller + demo_command("start " + shell_quote(demo.string()) + " env"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::map<std::string, std::string> seen;
    std::istringstream lines(r.output);
    // The line is split at the first equals sign, so values that contain one stay whole; lines
    // without one are skipped.
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            seen[line.substr(0, eq)] = line.substr(eq + 1);

    const std::string home = (demo / "home").string();
    // A variable missing from the output reads as empty through seen[name] and so fails its
    // comparison.
    const std::pair<const char*, std::string> expected[] = {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"QHV_CDN", (demo / "release").string()},
        {"GSETTINGS_BACKEND", "memory"},
        {"XAUTHORITY", (user / ".Xauthority").string()},
        {"XDG_RUNTIME_DIR", "/run/user/4242"},
    };
    // XAUTHORITY is expected to name the cookie under the caller's HOME even though the caller
    // left it unset, and XDG_RUNTIME_DIR must keep the caller's value.
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[name], value);
    }
}

}  // namespace
}  // namespace qhv
