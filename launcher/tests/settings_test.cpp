#include "settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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

// save_settings as a user that permission bits apply to; its answer, or none when no such
// user can be had.
std::optional<std::string> save_as_unprivileged(const fs::path& settings_path) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (getuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        }
        LauncherState state(settings_path, "/d", Config{std::nullopt, fs::path("/i")});
        auto saved = save_settings(state);
        const std::string text = saved ? "saved" : saved.error();
        if (write(fds[1], text.data(), text.size()) < 0) _exit(4);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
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
        auto answer = save_as_unprivileged(row.settings_path);
        if (!answer) GTEST_SKIP() << "no unprivileged user to run the save as";
        EXPECT_EQ(*answer, "Permission denied (os error 13)");
        EXPECT_FALSE(fs::exists(row.settings_path));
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
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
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
            const std::string text =
                shown + "\n" + std::to_string(after.ru_maxrss - before.ru_maxrss);
            if (write(fds[1], text.data(), text.size()) < 0) _exit(4);
            _exit(0);
        }
        close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
