/*
 * Tests set_install_dir and launch_game through FakeContext on a FakeHome, and start_detached
 * directly. The set_install_dir rows check the folder kept in memory, the saved settings file, the
 * kept release and the busy guard. The launch tests install a recording shell script as the game
 * program, wait for the record it writes, and check its folder, arguments, session, process group
 * and inherited descriptors. One case repeats the launch with close_range refused on the calling
 * thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "backend_fixtures.hpp"
#include "descriptors.hpp"
#include "detached_process.hpp"
#include "fake_context.hpp"
#include "manifest_json.hpp"
#include "qhv/base/json.hpp"
#include "testkit.hpp"

namespace qhv::launcher {
namespace {

using namespace testing;

// The answer as "value: ..." or "error: ...".
std::string answer(const FakeContext::Outcome& out) {
    if (!out.answer) return "<no answer>";
    // out.answer holds either a value or an error; the second dereference reaches the value.
    return *out.answer ? "value: " + **out.answer : "error: " + out.answer->error();
}

// json::literal quotes and escapes the path: /x gives {"path":"/x"}.
std::string path_arg(std::string_view path) { return R"({"path":)" + json::literal(path) + "}"; }

std::optional<std::string> kept_version(LauncherState& state) {
    // Read under the lock of checked_release; none when no release is kept.
    return state.checked_release.with([](std::optional<Release>& r) {
        return r ? std::optional(r->manifest.version) : std::nullopt;
    });
}

void keep_release(LauncherState& state, std::string version) {
    Release release;
    release.manifest.version = std::move(version);
    state.checked_release.set(std::move(release));
}

// The product folder is always appended, even to a folder already named after it. A trailing slash
// is dropped, and an empty path gives a relative folder.
TEST(SetInstallDir, AppendsTheProductFolderAndSaves) {
    struct Row {
        std::string_view given, kept;
    } rows[] = {
        {"/data/games", "/data/games/Quorvalen Halvordine"},
        {"/data/games/", "/data/games/Quorvalen Halvordine"},
        {"/data/Quorvalen Halvordine", "/data/Quorvalen Halvordine/Quorvalen Halvordine"},
        {"", "Quorvalen Halvordine"},
        {"/", "/Quorvalen Halvordine"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        FakeHome home;
        auto state = home.state();
        keep_release(*state, "1.0.0");
        FakeContext ctx(state);
        EXPECT_EQ(answer(ctx.call("set_install_dir", path_arg(row.given))),
                  "value: " + json::literal(row.kept));
        // The saved file holds both settings, with quorvalen null in this home.
        EXPECT_EQ(
            testkit::file_text(home.settings_path()),
            "{\n  \"quorvalen\": null,\n  \"install_dir\": " + json::literal(row.kept) + "\n}");
        EXPECT_EQ(install_dir_of(*state), row.kept);
        // Choosing a folder drops the kept release.
        EXPECT_EQ(kept_version(*state), std::nullopt);
        EXPECT_FALSE(state->busy);
        EXPECT_FALSE(fs::exists(row.kept));  // nothing on disk is created
    }
}

TEST(SetInstallDir, FailedSaveKeepsTheNewFolderInMemoryAndTheRelease) {
    FakeHome home;
    // A file where the settings folder should be makes the save fail with EEXIST.
    testkit::write_file(home.settings_path().parent_path(), "a file in the way");
    auto state = home.state();
    keep_release(*state, "1.0.0");
    FakeContext ctx(state);
    EXPECT_EQ(answer(ctx.call("set_install_dir", path_arg("/x"))),
              "error: File exists (os error 17)");
    // The new folder stays in memory although saving failed, and the release is kept too.
    EXPECT_EQ(install_dir_of(*state), "/x/Quorvalen Halvordine");
    EXPECT_EQ(kept_version(*state), "1.0.0");
    EXPECT_FALSE(state->busy);
}

TEST(SetInstallDir, GuardLetsExactlyOneRun) {
    FakeHome home;
    auto state = home.state();
    FakeContext ctx(state);
    std::future<FakeContext::Outcome> first;
    // The first call takes the guard, then waits for the settings lock held here.
    state->settings.with([&](Config&) {
        first = std::async(std::launch::async,
                           [&] { return ctx.call("set_install_dir", path_arg("/first")); });
        while (!state->busy) std::this_thread::yield();
        EXPECT_EQ(answer(ctx.call("set_install_dir", path_arg("/second"))),
                  "error: Another operation is already running.");
        EXPECT_TRUE(state->busy);  // the refused call leaves the flag to the running one
    });
    // Once the lock is released, the first call completes and clears busy, and a third call runs
    // normally.
    EXPECT_EQ(answer(first.get()), R"(value: "/first/Quorvalen Halvordine")");
    EXPECT_FALSE(state->busy);
    EXPECT_EQ(answer(ctx.call("set_install_dir", path_arg("/third"))),
              R"(value: "/third/Quorvalen Halvordine")");
}

TEST(SetInstallDir, RefusedWhileAnotherOperationRuns) {
    FakeHome home;
    auto state = home.state();
    keep_release(*state, "1.0.0");
    // busy set by hand stands for an operation that is already running.
    state->busy = true;
    FakeContext ctx(state);
    EXPECT_EQ(answer(ctx.call("set_install_dir", path_arg("/x"))),
              "error: Another operation is already running.");
    EXPECT_TRUE(state->busy);
    EXPECT_EQ(install_dir_of(*state), home.default_install_dir());
    EXPECT_EQ(kept_version(*state), "1.0.0");
    // Refused before anything is saved.
    EXPECT_FALSE(fs::exists(home.settings_path()));
}

// An install folder whose installed.json names `linux` (none: no such entry) as the program.
void install(const fs::path& dir, std::optional<std::string> linux) {
    // A 2.0.0 manifest whose launch map always has a windows entry; linux is added only when
    // given. It is written to .qhv/installed.json in the folder.
    Manifest m;
    m.format = RELEASE_FORMAT;
    m.version = "2.0.0";
    m.launch = {{"windows", "game.exe"}};
    if (linux) m.launch["linux"] = *linux;
    testkit::write_file(dir / ".qhv/installed.json", testkit::manifest_json(m));
}

class LaunchGame : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and game_ and dir_ are built from home_, so
    // home_ must stay first. The body then writes the game copy and builds the state from it and
    // dir_.
    LaunchGame() {
        testkit::write_file(game_ / "QUOR.EXE", "classic");
        state_ = home_.state(Config{Found{Store::folder, game_, game_ / "QUOR.EXE"}, dir_});
    }
    FakeHome home_;
    fs::path game_ = home_.home() / "classic";
    fs::path dir_ = home_.home() / "install";
    std::shared_ptr<LauncherState> state_;
};

// /proc/<pid>/stat: "pid (name) state ppid pgrp session ..."; the fields after the name.
std::vector<std::string> stat_fields(const std::string& stat) {
    std::vector<std::string> fields;
    // The name in parentheses may hold spaces or ')', so the split starts after the last ')'. Then
    // fields[0] is the state, [1] the parent, [2] the process group and [3] the session.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// The parent, or none when the process is gone.
std::optional<pid_t> parent_of(pid_t pid) {
    std::string stat;
    try {
        // file_text throwing means /proc has no entry for the pid: the process is gone.
        stat = testkit::file_text("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto fields = stat_fields(stat);
    if (fields.size() < 2) return std::nullopt;
    return static_cast<pid_t>(std::stol(fields[1]));
}

// Records where it runs, its arguments, its /proc stat line and the flags of each of its
// descriptors, then fails: the launch has succeeded all the same.
const std::string RECORDING_PROGRAM =
    "#!/bin/sh\n"
    "r=\"$QHV_TEST_RECORD\"\n"
    "{\n"
    "  pwd -P\n"
    "  echo \"$#\"\n"
    "  cat /proc/$$/stat\n"
    "  " +
    std::string(testkit::LIST_DESCRIPTORS) +
    "\n"
    "} > \"$r.part\" 2>/dev/null\n"
    "mv \"$r.part\" \"$r\"\n"
    "exit 7\n";

// One run of the recording program: its working folder, argument count, pid, group, session and
// inherited descriptors.
struct Record {
    std::string dir;
    std::string args;
    pid_t pid = 0, group = 0, session = 0;
    std::set<int> handed;  // descriptors without close-on-exec
};

// Waits for the program's record (it runs on by itself), then reads it.
std::optional<Record> await_record(const fs::path& path) {
    // Waits up to 3000 × 10 ms, about 30 s. The script writes to a .part file and renames it, so
    // the record is complete once it exists.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(path)) return std::nullopt;
    std::istringstream in(testkit::file_text(path));
    Record r;
    std::string stat;
    std::getline(in, r.dir);
    std::getline(in, r.args);
    std::getline(in, stat);
    const auto fields = stat_fields(stat);
    if (fields.size() < 4) return std::nullopt;
    // stol reads the leading pid and stops at the space before the name.
    r.pid = static_cast<pid_t>(std::stol(stat));
    r.group = static_cast<pid_t>(std::stol(fields[2]));
    r.session = static_cast<pid_t>(std::stol(fields[3]));
    r.handed = testkit::handed_descriptors(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    return r;
}

// The game lives on by itself: out of our session (a Ctrl-C or hang-up of the launcher's
// terminal does not reach it), with nothing of ours open but the standard streams.
void expect_on_its_own(const Record& r, int held) {
    // A session and process group of its own: the program leads both.
    EXPECT_EQ(r.session, r.pid);
    EXPECT_EQ(r.group, r.pid);
    // The program's session differs from the test's own.
    EXPECT_NE(r.session, ::getsid(0));
    EXPECT_EQ(r.handed, testkit::own_standard_streams())
        << "descriptor " << held << " was held open";
}

TEST_F(LaunchGame, MakesTheProgramExecutableAndStartsIt) {
    const fs::path record = home_.home() / "record";
    ScopedEnv record_env("QHV_TEST_RECORD", record.native());
    const testkit::InheritableDescriptor held;
    ASSERT_GE(held.get(), 3);
    struct Row {
        mode_t before, after;
    } rows[] = {{0644, 0755}, {0700, 0755}, {0664, 0775}, {0711, 0711}, {0775, 0775}};
    // The program path has a space and a subfolder.
    install(dir_, "bin/run game.sh");
    const fs::path path = dir_ / "bin/run game.sh";
    testkit::write_file(path, RECORDING_PROGRAM);
    FakeContext ctx(state_);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.before));
        // Removed first, so await_record waits for this round's record.
        fs::remove(record);
        ASSERT_EQ(::chmod(path.c_str(), row.before), 0);
        // The script exits with 7, and that does not reach the answer.
        EXPECT_EQ(answer(ctx.call("launch_game")), "value: null");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.after);

        const auto r = await_record(record);
        ASSERT_TRUE(r);
        // The program runs in the install folder with no arguments.
        EXPECT_EQ(r->dir, fs::canonical(dir_).native());
        EXPECT_EQ(r->args, "0");
        expect_on_its_own(*r, held.get());
        // Once ended, it is no zombie of ours.
        EXPECT_NE(parent_of(r->pid), ::getpid());
    }
}

TEST_F(LaunchGame, OnAKernelWithoutCloseRangeToo) {
    const fs::path record = home_.home() / "record";
    ScopedEnv record_env("QHV_TEST_RECORD", record.native());
    const testkit::InheritableDescriptor held;
    ASSERT_GE(held.get(), 3);
    const fs::path path = dir_ / "game.sh";
    testkit::write_file(path, RECORDING_PROGRAM);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    // A thread of its own, so the filter ends with it.
    std::thread([&] {
        ASSERT_TRUE(testkit::refuse_close_range());
        // Shows the refusal is in place before the launch: close_range fails here, yet only the
        // standard streams may reach the program.
        ASSERT_EQ(::close_range(3, 3, CLOSE_RANGE_CLOEXEC), -1);
        EXPECT_TRUE(start_detached(path, dir_));
    }).join();
    const auto r = await_record(record);
    ASSERT_TRUE(r);
    expect_on_its_own(*r, held.get());
}

TEST_F(LaunchGame, Failures) {
    // Each row resets the install folder and the game copy. In the first row, the game copy is
    // reported missing even though an install with a program name exists.
    struct Row {
        std::string_view name;
        std::optional<std::optional<std::string>> installed;  // none: nothing installed
        bool game_copy;
        std::string expected;
    } rows[] = {
        {"no game copy", std::optional<std::string>("game"), false,
         "error: Thalcorran: Quorvalen wasn't found."},
        {"nothing installed", std::nullopt, true,
         "error: bad release data: the game is not installed"},
        {"no linux entry", std::optional<std::string>(), true,
         "error: bad release data: this release has no launcher entry for this platform"},
        {"program missing", std::optional<std::string>("bin/game"), true,
         "error: file error at " + (dir_ / "bin/game").native() +
             ": No such file or directory (os error 2)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_);
        if (row.installed) install(dir_, *row.installed);
        if (row.game_copy)
            testkit::write_file(game_ / "QUOR.EXE", "classic");
        else
            fs::remove_all(game_);
        // A fresh context for each row, while the state is shared, so only the files on disk
        // change between rows.
        FakeContext ctx(state_);
        EXPECT_EQ(answer(ctx.call("launch_game")), row.expected);
    }
}

TEST_F(LaunchGame, ProgramThatCannotBeStarted) {
    install(dir_, "game");
    // No #! line and no binary header: exec fails with ENOEXEC, and the answer carries that error
    // with the program's path.
    testkit::write_file(dir_ / "game", "no interpreter line");
    FakeContext ctx(state_);
    EXPECT_EQ(answer(ctx.call("launch_game")), "error: file error at " + (dir_ / "game").native() +
                                                   ": Exec format error (os error 8)");
}

}  // namespace
}  // namespace qhv::launcher
