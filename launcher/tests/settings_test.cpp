#include "settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <vector>

#include "backend_fixtures.hpp"
#include "state.hpp"
#include "testkit.hpp"

namespace qhv::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testkit::TempDir;

// "store|path|marker" and the install folder, or "-" for none.
std::string show(const Config& c) {
    std::string out = c.quorvalen
                          ? std::string(store_name(c.quorvalen->store)) + "|" +
                                c.quorvalen->path.native() + "|" + c.quorvalen->marker.native()
                          : "-";
    return out + " ; " + (c.install_dir ? "[" + c.install_dir->native() + "]" : "-");
}

TEST(Settings, ReaderTakesTheWholeFileOrNothing) {
    struct Row {
        std::string_view name, doc, expected;
    } rows[] = {
        {"object",
         R"({"quorvalen":{"store":"steam","path":"/g","marker":"/g/QUOR.EXE"},"install_dir":"/i"})",
         "steam|/g|/g/QUOR.EXE ; [/i]"},
        {"install folder alone", R"({"install_dir":"/i"})", "- ; [/i]"},
        {"two-element array", R"([null,"/i"])", "- ; [/i]"},
        {"copy as array", R"([["gog","/g","/g/GAME.GOG"],null])", "gog|/g|/g/GAME.GOG ; -"},
        {"nulls and white space", " \t\r\n{\"quorvalen\":null,\"install_dir\":null}\n\r\t ",
         "- ; -"},
        {"unknown keys with any value",
         R"({"x":[1,{"y":null}],"install_dir":"/i","quorvalen":{"z":{},"store":"folder","path":"/g","marker":"/g/m"}})",
         "folder|/g|/g/m ; [/i]"},
        {"empty install folder", R"({"install_dir":""})", "- ; []"},
        {"escapes", R"({"install_dir":"/a\"b\\c\u00e9\t"})", "- ; [/a\"b\\c\xc3\xa9\t]"},
        // Each of these holds a valid install folder beside its fault: all of it is refused.
        {"one-element array", R"(["/i"])", "- ; -"},
        {"three-element array", R"([null,"/i",null])", "- ; -"},
        {"store with a capital",
         R"({"install_dir":"/i","quorvalen":{"store":"Steam","path":"/g","marker":"/m"}})",
         "- ; -"},
        {"store null",
         R"({"install_dir":"/i","quorvalen":{"store":null,"path":"/g","marker":"/m"}})", "- ; -"},
        {"marker missing", R"({"install_dir":"/i","quorvalen":{"store":"steam","path":"/g"}})",
         "- ; -"},
        {"copy as two-element array", R"({"install_dir":"/i","quorvalen":["steam","/g"]})",
         "- ; -"},
        {"copy as four-element array",
         R"({"install_dir":"/i","quorvalen":["steam","/g","/m","/x"]})", "- ; -"},
        {"duplicate key", R"({"install_dir":"/i","install_dir":"/j"})", "- ; -"},
        {"duplicate key in the copy",
         R"({"install_dir":"/i","quorvalen":{"store":"steam","store":"gog","path":"/g","marker":"/m"}})",
         "- ; -"},
        {"install folder a number", R"({"quorvalen":null,"install_dir":5})", "- ; -"},
        {"path a number",
         R"({"install_dir":"/i","quorvalen":{"store":"steam","path":1,"marker":"/m"}})", "- ; -"},
        {"trailing text", R"({"install_dir":"/i"} x)", "- ; -"},
        {"second document", R"({"install_dir":"/i"}{})", "- ; -"},
        {"cut short", R"({"install_dir":"/i")", "- ; -"},
        {"null", "null", "- ; -"},
        {"string", R"("/i")", "- ; -"},
        {"empty file", "", "- ; -"},
        {"invalid UTF-8", "{\"install_dir\":\"/i\xff\"}", "- ; -"},
    };
    TempDir tmp;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::write_file(tmp / "launcher.json", row.doc);
        EXPECT_EQ(show(load_settings(tmp / "launcher.json")), row.expected);
    }
    EXPECT_EQ(show(load_settings(tmp / "missing.json")), "- ; -");
    EXPECT_EQ(show(load_settings(tmp.path())), "- ; -");  // a folder in its place
}

TEST(Settings, WriterBytes) {
    struct Row {
        std::string_view name;
        Config config;
        std::string_view bytes;
    } rows[] = {
        {"empty", {}, "{\n  \"quorvalen\": null,\n  \"install_dir\": null\n}"},
        {"steam copy, no install folder",
         {Found{Store::steam, "/s/common/Q", "/s/common/Q/QUOR.EXE"}, std::nullopt},
         "{\n"
         "  \"quorvalen\": {\n"
         "    \"store\": \"steam\",\n"
         "    \"path\": \"/s/common/Q\",\n"
         "    \"marker\": \"/s/common/Q/QUOR.EXE\"\n"
         "  },\n"
         "  \"install_dir\": null\n"
         "}"},
        {"both, escaped",
         {Found{Store::gog, "/g/\"q\"\\\xc3\xa9/", "/g/a\tb\x01/GAME.GOG"}, "/i/x\ny"},
         "{\n"
         "  \"quorvalen\": {\n"
         "    \"store\": \"gog\",\n"
         "    \"path\": \"/g/\\\"q\\\"\\\\\xc3\xa9/\",\n"
         "    \"marker\": \"/g/a\\tb\\u0001/GAME.GOG\"\n"
         "  },\n"
         "  \"install_dir\": \"/i/x\\ny\"\n"
         "}"},
        {"folder copy, empty install folder",
         {Found{Store::folder, "rel", "rel/a/QVCD.EXE"}, fs::path()},
         "{\n"
         "  \"quorvalen\": {\n"
         "    \"store\": \"folder\",\n"
         "    \"path\": \"rel\",\n"
         "    \"marker\": \"rel/a/QVCD.EXE\"\n"
         "  },\n"
         "  \"install_dir\": \"\"\n"
         "}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        // The folder of the file and the one above it do not exist yet.
        LauncherState state(tmp / "config/app/launcher.json", tmp / "data", row.config);
        ASSERT_TRUE(save_settings(state));
        EXPECT_EQ(testkit::file_text(state.settings_path), row.bytes);
        // Read back, the same settings.
        EXPECT_EQ(show(load_settings(state.settings_path)), show(row.config));
        // Nothing but the file is left in its folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "config/app"), {}), 1);
    }
}

TEST(Settings, InvalidUtf8IsNeverWritten) {
    TempDir tmp;
    LauncherState state(tmp / "launcher.json", tmp / "data", {});
    testkit::write_file(state.settings_path, "old");
    state.settings.set(Config{Found{Store::steam, "/g\xff", "/g\xff/QUOR.EXE"}, std::nullopt});
    auto saved = save_settings(state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(testkit::file_text(state.settings_path), "old");
    // The lock stays usable and a later save with valid paths goes through.
    state.settings.set(Config{std::nullopt, fs::path("/i")});
    EXPECT_EQ(install_dir_of(state), "/i");
    ASSERT_TRUE(save_settings(state));
    EXPECT_EQ(show(load_settings(state.settings_path)), "- ; [/i]");
}

TEST(Settings, InstallFolderInUse) {
    LauncherState state("/c/launcher.json", "/d/Quorvalen Halvordine", {});
    EXPECT_EQ(install_dir_of(state), "/d/Quorvalen Halvordine");
    state.settings.set(Config{std::nullopt, fs::path("/x")});
    EXPECT_EQ(install_dir_of(state), "/x");
    state.settings.set(Config{std::nullopt, fs::path()});
    EXPECT_EQ(install_dir_of(state), "");
}

// The user the permission cases run as: nobody when the tests run as root, whom no
// permission bit stops; else the user running them. None when nobody is unknown.
std::optional<std::pair<uid_t, gid_t>> unprivileged_user() {
    if (getuid() != 0) return std::pair{getuid(), getgid()};
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) return std::nullopt;
    return std::pair{nobody->pw_uid, nobody->pw_gid};
}

// save_settings of each of `saves` in turn, on one state, as the unprivileged user in a
// forked child with umask 022; the answers ("saved" or the error), or none when no such
// user can be had.
std::optional<std::vector<std::string>> saves_as_unprivileged(const fs::path& settings_path,
                                                              std::vector<Config> saves) {
    const auto user = unprivileged_user();
    if (!user) return std::nullopt;
    const testkit::ChildEnd end = testkit::in_child([&] {
        if (getuid() == 0 && (setgid(user->second) != 0 || setuid(user->first) != 0)) _exit(3);
        umask(022);
        LauncherState state(settings_path, "/d", {});
        std::string out;
        for (Config& config : saves) {
            state.settings.set(std::move(config));
            auto saved = save_settings(state);
            out += (saved ? "saved" : saved.error()) + '\n';
        }
        return out;
    });
    if (!end.exited_ok()) return std::nullopt;
    const std::string& out = end.said;
    std::vector<std::string> answers;
    for (std::size_t at = 0, end_at; (end_at = out.find('\n', at)) != std::string::npos;
         at = end_at + 1)
        answers.push_back(out.substr(at, end_at - at));
    return answers;
}

TEST(Settings, SaveAnswersTheSystemErrorAlone) {
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::create_directories(tmp / "locked");
    fs::permissions(tmp / "locked", fs::perms(0555));
    struct Row {
        std::string_view name;
        fs::path settings_path;
    } rows[] = {
        {"folder cannot be created", tmp / "locked/app/launcher.json"},
        {"file cannot be written", tmp / "locked/launcher.json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto answers =
            saves_as_unprivileged(row.settings_path, {Config{std::nullopt, fs::path("/i")}});
        if (!answers) GTEST_SKIP() << "no unprivileged user to run the save as";
        EXPECT_EQ(*answers, std::vector<std::string>{"Permission denied (os error 13)"});
        EXPECT_FALSE(fs::exists(row.settings_path));
    }
}

// Every entry below `root`, links not followed.
std::set<fs::path> entries_below(const fs::path& root) {
    std::set<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.insert(entry.path().lexically_relative(root));
    return out;
}

// A save keeps what the user set on the file: its permission bits, its group, a link in its
// place, a refusal to write it; and leaves nothing else behind.
TEST(Settings, SaveKeepsWhatTheUserSetOnTheFile) {
    const auto user = unprivileged_user();
    if (!user) GTEST_SKIP() << "no unprivileged user to run the saves as";
    const bool root = getuid() == 0;
    // Files and folders laid out by the test belong to the user the saves run as.
    const auto give = [&](const fs::path& p, unsigned mode) {
        if (root) {
            ASSERT_EQ(lchown(p.c_str(), user->first, user->second), 0);
        }
        if (!fs::is_symlink(p)) fs::permissions(p, fs::perms(mode));
    };
    const auto file = [&](const fs::path& p, unsigned mode) {
        testkit::write_file(p, "old");
        give(p, mode);
    };
    const auto link = [&](const fs::path& p, const fs::path& to) {
        fs::create_symlink(to, p);
        give(p, 0);
    };
    const std::string denied = "Permission denied (os error 13)";
    struct Row {
        std::string_view name;
        // Under the test's folder, where "cfg" (holding launcher.json), "other" and "deep"
        // exist, writable by the saving user.
        std::function<void(const fs::path&)> lay_out;
        std::string_view holder;  // the file that takes the text, or "" for none
        std::string answer;       // of the first save and of the next one
        unsigned mode = 0;        // of the holder after both
        bool needs_root = false;
    } rows[] = {
        {"no file yet", [](const fs::path&) {}, "cfg/launcher.json", "saved", 0644},
        {"file of mode 0600", [&](const fs::path& t) { file(t / "cfg/launcher.json", 0600); },
         "cfg/launcher.json", "saved", 0600},
        {"file of mode 0640 whose group is not the one new files get",
         [&](const fs::path& t) {
             // New files in the folder take its group, root's.
             ASSERT_EQ(chown((t / "cfg").c_str(), user->first, 0), 0);
             fs::permissions(t / "cfg", fs::perms(02755));
             file(t / "cfg/launcher.json", 0640);
         },
         "cfg/launcher.json", "saved", 0640, true},
        {"read-only file", [&](const fs::path& t) { file(t / "cfg/launcher.json", 0444); },
         "cfg/launcher.json", denied, 0444},
        {"another user's file",
         [&](const fs::path& t) {
             testkit::write_file(t / "cfg/launcher.json", "old");
             fs::permissions(t / "cfg/launcher.json", fs::perms(0644));
         },
         "cfg/launcher.json", denied, 0644, true},
        {"writable file in a folder the user may not write",
         [&](const fs::path& t) {
             file(t / "cfg/launcher.json", 0600);
             fs::permissions(t / "cfg", fs::perms(0555));
         },
         "cfg/launcher.json", "saved", 0600},
        {"relative link in the same folder",
         [&](const fs::path& t) {
             file(t / "cfg/real.json", 0600);
             link(t / "cfg/launcher.json", "real.json");
         },
         "cfg/real.json", "saved", 0600},
        {"relative link into another folder",
         [&](const fs::path& t) {
             file(t / "other/settings.json", 0640);
             link(t / "cfg/launcher.json", "../other/settings.json");
         },
         "other/settings.json", "saved", 0640},
        {"absolute link to a relative link",
         [&](const fs::path& t) {
             file(t / "deep/settings.json", 0600);
             link(t / "other/hop", "../deep/settings.json");
             link(t / "cfg/launcher.json", t / "other/hop");
         },
         "deep/settings.json", "saved", 0600},
        {"link to a missing file",
         [&](const fs::path& t) { link(t / "cfg/launcher.json", "../other/new.json"); },
         "other/new.json", "saved", 0644},
        {"link to a writable file in a folder the user may not write",
         [&](const fs::path& t) {
             file(t / "other/settings.json", 0600);
             link(t / "cfg/launcher.json", "../other/settings.json");
             fs::permissions(t / "other", fs::perms(0555));
         },
         "other/settings.json", "saved", 0600},
        {"link to a read-only file",
         [&](const fs::path& t) {
             file(t / "other/settings.json", 0444);
             link(t / "cfg/launcher.json", "../other/settings.json");
         },
         "other/settings.json", denied, 0444},
        {"link to itself",
         [&](const fs::path& t) { link(t / "cfg/launcher.json", "launcher.json"); }, "",
         "Too many levels of symbolic links (os error 40)"},
    };
    const Config first{std::nullopt, fs::path("/first")}, second{std::nullopt, fs::path("/second")};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && !root) continue;
        TempDir tmp;
        fs::permissions(tmp.path(), fs::perms(0755));
        for (const char* folder : {"cfg", "other", "deep"}) {
            fs::create_directory(tmp / folder);
            give(tmp / folder, 0755);
        }
        row.lay_out(tmp.path());
        const fs::path settings_path = tmp / "cfg/launcher.json";
        const std::optional<fs::path> link_text =
            fs::is_symlink(settings_path) ? std::optional(fs::read_symlink(settings_path))
                                          : std::nullopt;
        const std::string old_text =
            fs::is_regular_file(tmp / row.holder) ? testkit::file_text(tmp / row.holder) : "";
        auto expected_entries = entries_below(tmp.path());
        if (!row.holder.empty()) expected_entries.insert(row.holder);
        struct stat before {};
        const bool held = !row.holder.empty() && ::stat((tmp / row.holder).c_str(), &before) == 0;

        auto answers = saves_as_unprivileged(settings_path, {first, second});
        ASSERT_TRUE(answers);
        // The lock stays usable: a second save follows, with the same outcome.
        EXPECT_EQ(*answers, std::vector<std::string>(2, row.answer));
        if (link_text) {
            EXPECT_TRUE(fs::is_symlink(settings_path));
            if (fs::is_symlink(settings_path)) {
                EXPECT_EQ(fs::read_symlink(settings_path), *link_text);
            }
        }
        EXPECT_EQ(entries_below(tmp.path()), expected_entries);
        if (!row.holder.empty()) {
            const fs::path holder = tmp / row.holder;
            EXPECT_EQ(testkit::file_text(holder),
                      row.answer == "saved" ? *settings_json(second) : old_text);
            struct stat after {};
            ASSERT_EQ(::stat(holder.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, row.mode);
            if (held) {
                EXPECT_EQ(after.st_uid, before.st_uid);
                EXPECT_EQ(after.st_gid, before.st_gid);
            }
        }
        // Leaves the folders removable by a user other than root.
        for (const char* folder : {"cfg", "other", "deep"})
            fs::permissions(tmp / folder, fs::perms::owner_all, fs::perm_options::add);
    }
}

// Only a regular file of at most SETTINGS_MAX_BYTES is read; anything else counts as
// unreadable, with memory bounded by the limit whatever stands at the path.
TEST(Settings, ReaderTakesOnlyARegularFileWithinTheLimit) {
    TempDir tmp;
    const std::string doc = R"({"install_dir":"/i"})";
    testkit::write_file(tmp / "at-limit.json",
                        doc + std::string(SETTINGS_MAX_BYTES - doc.size(), ' '));
    testkit::write_file(tmp / "over-limit.json",
                        doc + std::string(SETTINGS_MAX_BYTES + 1 - doc.size(), ' '));
    fs::create_symlink("/dev/zero", tmp / "zero.json");
    struct Row {
        std::string_view name, expected;
    } rows[] = {
        {"at-limit.json", "- ; [/i]"},
        {"over-limit.json", "- ; -"},
        {"zero.json", "- ; -"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // In a child whose address space is capped, so that an unbounded read cannot take
        // the machine's memory; it reports what it read and how far its peak memory rose.
        const testkit::ChildEnd end = testkit::in_child([&] {
            long pages = 0;
            if (FILE* statm = fopen("/proc/self/statm", "r")) {
                if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
                fclose(statm);
            }
            const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (512u << 20);
            const rlimit limit{cap, cap};
            if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            const std::string shown = show(load_settings(tmp / row.name));
            getrusage(RUSAGE_SELF, &after);
            return shown + "\n" + std::to_string(after.ru_maxrss - before.ru_maxrss);
        });
        ASSERT_TRUE(end.exited_ok()) << end.status;
        const std::string& out = end.said;
        const auto newline = out.find('\n');
        ASSERT_NE(newline, std::string::npos);
        EXPECT_EQ(out.substr(0, newline), row.expected);
        const long grown_kib = std::stol(out.substr(newline + 1));
        EXPECT_LT(grown_kib, 4 * static_cast<long>(SETTINGS_MAX_BYTES / 1024)) << "KiB";
    }
}

TEST(Settings, UserFolders) {
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    const std::string pw = me->pw_dir;
    struct Row {
        std::string_view name;
        std::optional<std::string_view> home, config_home, data_home;
        std::string config, data;
    } rows[] = {
        {"home", "/h", std::nullopt, std::nullopt, "/h/.config", "/h/.local/share"},
        {"home with a trailing slash", "/h/", std::nullopt, std::nullopt, "/h/.config",
         "/h/.local/share"},
        {"absolute XDG folders", "/h", "/cfg", "/dat", "/cfg", "/dat"},
        {"relative XDG folders", "/h", "cfg", "./dat", "/h/.config", "/h/.local/share"},
        {"empty XDG folders", "/h", "", "", "/h/.config", "/h/.local/share"},
        {"empty home", "", std::nullopt, "/dat", pw + "/.config", "/dat"},
        {"no home", std::nullopt, "/cfg", std::nullopt, "/cfg", pw + "/.local/share"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv home("HOME", row.home), config("XDG_CONFIG_HOME", row.config_home),
            data("XDG_DATA_HOME", row.data_home);
        EXPECT_EQ(config_dir(), fs::path(row.config));
        EXPECT_EQ(data_dir(), fs::path(row.data));
    }
}

}  // namespace
}  // namespace qhv::launcher
