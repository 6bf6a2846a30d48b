// The swap of the launcher's file under faults: a process killed after any of its steps, a
// hard link that the system refuses, a rename that fails. After each, a runnable launcher
// stands at the path with its permission bits, and no copy of the old one is lost.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "qhv/shell/updater.hpp"
#include "update_kit.hpp"
#include "update_swap.hpp"

namespace qhv::shell {
namespace {

namespace fs = std::filesystem;
using detail::SwapStep;
using testkit::mode_of;
using testkit::TempDir;

const std::string OLD_LAUNCHER = "#!/bin/sh\necho old launcher\n";

const std::string& new_launcher() {
    static const std::string bytes = [] {
        std::string s = "#!/bin/sh\necho new launcher\nexit 0\n";
        while (s.size() < 300000) s += "# the rest of the new build\n";
        return s;
    }();
    return bytes;
}

struct Step {
    std::string name;
    std::optional<SwapStep> kill_after;  // none: the install runs to its end
};
const Step STEPS[] = {
    {"killed once the folder is made", SwapStep::FolderMade},
    {"killed once the old file is kept", SwapStep::OldKept},
    {"killed once the new file is written", SwapStep::NewWritten},
    {"killed once renamed", SwapStep::Renamed},
    {"killed once flushed", SwapStep::Flushed},
    {"not killed", std::nullopt},
};

// Whether the path holds the new launcher once the install got past `kill_after`.
bool renamed_by(std::optional<SwapStep> kill_after) {
    return !kill_after || *kill_after == SwapStep::Renamed || *kill_after == SwapStep::Flushed;
}

struct Ended {
    bool killed = false;
    std::string said;  // what the child wrote, or why it ended otherwise
};

// Runs `work` in a child process, as `as` when given, and tells how the child ended.
Ended in_child(const passwd* as, const std::function<std::string()>& work) {
    const testkit::ChildEnd child = testkit::in_child([&] {
        if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->pw_gid) != 0 ||
                   ::setuid(as->pw_uid) != 0))
            _exit(3);
        return work();
    });
    Ended end{WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL, child.said};
    if (!end.killed && !child.exited_ok())
        end.said = "the child failed with status " + std::to_string(child.status);
    return end;
}

// The result of an install as text: "installed" or its error.
std::string outcome(const std::expected<void, std::string>& done) {
    return done ? "installed" : done.error();
}

// A regular, executable file at `path` with `mode` and `content` whole, which runs.
void expect_runnable(const fs::path& path, mode_t mode, const std::string& content) {
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "no launcher at " << path;
    ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, mode);
    const std::string bytes = testkit::file_text(path);
    ASSERT_EQ(bytes.size(), content.size());
    EXPECT_TRUE(bytes == content) << "the content differs";
    const auto ran = testkit::run_command(testkit::shell_quote(path.string()));
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.output, content == OLD_LAUNCHER ? "old launcher\n" : "new launcher\n");
}

// The folders that installs made under a temporary root.
std::vector<fs::path> folders_in(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path());
    return out;
}

// The running launcher's folder and a temporary root on its file system, in a test folder
// that everyone may enter. Both folders belong to `user`; the launcher to `file_owner`.
struct Place {
    TempDir top;
    fs::path folder = top / "apps";
    fs::path target = folder / "Quorvalen.AppImage";
    fs::path temp = top / "tmp";
    mode_t mode;

    Place(const passwd* user, const passwd* file_owner, mode_t file_mode) : mode(file_mode) {
        fs::permissions(top.path(), static_cast<fs::perms>(0755));
        fs::create_directories(folder);
        fs::create_directories(temp);
        testkit::write_file(target, OLD_LAUNCHER);
        fs::permissions(target, static_cast<fs::perms>(file_mode));
        if (user) {
            own(folder, user);
            own(temp, user);
        }
        if (file_owner) own(target, file_owner);
    }
    static void own(const fs::path& p, const passwd* user) {
        if (::chown(p.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("chown " + p.string());
    }

    std::expected<void, std::string> install(const detail::SwapHook& after = {}) const {
        const fs::path roots[] = {temp};
        return detail::install_appimage(new_launcher(), target, roots, after);
    }
};

// nobody, when this test runs as root and such a user exists.
const passwd* unprivileged() {
    if (::getuid() != 0) return nullptr;
    return ::getpwnam("nobody");
}

bool hard_links_protected() {
    return testkit::run_command("cat /proc/sys/fs/protected_hardlinks").output == "1\n";
}

// Kills an install after each step in turn, and after each kill checks the path and the
// kept copy. The runner is this test's user when `runner` is none; the launcher belongs to
// `file_owner`, or to the runner when it is none.
void kill_after_each_step(const passwd* runner, const passwd* file_owner, mode_t mode,
                          bool copied) {
    for (const Step& step : STEPS) {
        SCOPED_TRACE(step.name);
        const Place place(runner, file_owner, mode);
        const Ended end = in_child(runner, [&] {
            return outcome(place.install([&](SwapStep s) {
                if (s == step.kill_after) ::raise(SIGKILL);
            }));
        });
        if (step.kill_after)
            ASSERT_TRUE(end.killed) << end.said;
        else
            ASSERT_EQ(end.said, "installed");

        const bool renamed = renamed_by(step.kill_after);
        expect_runnable(place.target, mode, renamed ? new_launcher() : OLD_LAUNCHER);

        // From the moment the old launcher is kept until the install ends, a copy of it waits
        // in the temporary folder.
        const auto made = folders_in(place.temp);
        if (!step.kill_after) {
            EXPECT_TRUE(made.empty()) << "the temporary folder is left behind";
            continue;
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(mode_of(made[0]), 0700u);
        const fs::path aside = made[0] / ASIDE_NAME;
        if (*step.kill_after == SwapStep::FolderMade) {
            EXPECT_FALSE(fs::exists(aside));
            continue;
        }
        expect_runnable(aside, mode, OLD_LAUNCHER);
        if (!renamed) {
            struct stat kept, at_path;
            ASSERT_EQ(::stat(aside.c_str(), &kept), 0);
            ASSERT_EQ(::stat(place.target.c_str(), &at_path), 0);
            EXPECT_EQ(kept.st_ino == at_path.st_ino, !copied)
                << (copied ? "a link where none was allowed" : "a copy, not a second link");
        }
    }
}

TEST(UpdaterSwap, KilledAfterAnyStepLeavesARunnableLauncherAtThePath) {
    kill_after_each_step(nullptr, nullptr, 0751, false);
}

// The system refuses a hard link to another user's file that this one may not write: the
// old launcher is kept as a copy with its permission bits.
TEST(UpdaterSwap, KilledAfterAnyStepWhereNoHardLinkIsAllowed) {
    const passwd* nobody = unprivileged();
    if (!nobody || !hard_links_protected())
        GTEST_SKIP() << "needs root, the user nobody and protected hard links";
    kill_after_each_step(nobody, ::getpwuid(0), 0755, true);
}

TEST(UpdaterSwap, FailedStepsLeaveTheOldLauncherOrSayWhereItIs) {
    const passwd* nobody = unprivileged();
    if (!nobody) GTEST_SKIP() << "no other user to run the install as";
    const passwd* root = ::getpwuid(0);
    // Once the old file is kept and the new one written, the path turns into a folder that
    // is not empty: the rename fails and the old launcher is no longer at the path.
    const auto path_becomes_folder = [](const Place& p) {
        return [&p, kept = false, written = false, acted = false](SwapStep s) mutable {
            kept |= s == SwapStep::OldKept;
            written |= s == SwapStep::NewWritten;
            if (!kept || !written || acted) return;
            acted = true;
            fs::remove(p.target);
            testkit::write_file(p.target / "something", "in the way");
        };
    };
    struct Row {
        std::string name;
        const passwd* file_owner;
        mode_t mode;
        mode_t folder_mode;  // of the launcher's folder
        mode_t temp_mode;    // of the temporary root
        bool folder_appears;
        std::string error;  // "{kept}" stands for where the old launcher is kept
    } rows[] = {
        {"no temporary folder can be made", nobody, 0751, 0755, 0500, false,
         "failed to create temporary directory"},
        {"the old file can be neither linked nor read", root, 0711, 0755, 0700, false,
         "Permission denied (os error 13)"},
        {"the launcher's folder refuses the rename", nobody, 0751, 0555, 0700, false,
         "Permission denied (os error 13)"},
        {"no hard link, and the folder refuses the rename", root, 0755, 0555, 0700, false,
         "Permission denied (os error 13)"},
        {"the path became a folder", nobody, 0751, 0755, 0700, true,
         "Is a directory (os error 21); the previous launcher is kept at {kept}"},
        {"no hard link, and the path became a folder", root, 0755, 0755, 0700, true,
         "Is a directory (os error 21); the previous launcher is kept at {kept}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Place place(nobody, row.file_owner, row.mode);
        fs::permissions(place.folder, static_cast<fs::perms>(row.folder_mode));
        fs::permissions(place.temp, static_cast<fs::perms>(row.temp_mode));
        const Ended end = in_child(nobody, [&] {
            return outcome(place.install(row.folder_appears
                                             ? detail::SwapHook(path_becomes_folder(place))
                                             : detail::SwapHook()));
        });
        ASSERT_FALSE(end.killed);
        fs::permissions(place.folder, static_cast<fs::perms>(0755));
        fs::permissions(place.temp, static_cast<fs::perms>(0700));
        const auto made = folders_in(place.temp);
        if (!row.folder_appears) {
            EXPECT_EQ(end.said, row.error);
            expect_runnable(place.target, row.mode, OLD_LAUNCHER);
            EXPECT_TRUE(made.empty()) << "the temporary folder is left behind";
            continue;
        }
        // The folder that holds the only copy stays, and the answer names the copy.
        ASSERT_EQ(made.size(), 1u) << end.said;
        const fs::path aside = made[0] / ASIDE_NAME;
        std::string want = row.error;
        want.replace(want.find("{kept}"), 6, aside.string());
        EXPECT_EQ(end.said, want);
        expect_runnable(aside, row.mode, OLD_LAUNCHER);
    }
}

}  // namespace
}  // namespace qhv::shell
