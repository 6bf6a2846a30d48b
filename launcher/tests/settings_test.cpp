/*
 * Tests how launcher settings are read, written and located. load_settings turns launcher.json
 * into a Config, and save_settings writes a LauncherState's Config back. install_dir_of chooses
 * the install folder, and config_dir and data_dir come from HOME and the XDG variables. show
 * flattens a Config into one string, so each table row compares a single value.
 * Permission-sensitive saves run through saves_as in a forked child as an unprivileged user, and
 * the reader's memory bound is measured in another child under a capped address space. Cases that
 * need root are skipped when the tests do not run as root.
 */
#include "settings.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
    // With a steam copy at /g, marker /g/QUOR.EXE and install folder /i, this gives
    // "steam|/g|/g/QUOR.EXE ; [/i]". The brackets separate an empty install folder, shown as "[]",
    // from none, shown as "-".
    std::string out = c.quorvalen
                          ? std::string(store_name(c.quorvalen->store)) + "|" +
                                c.quorvalen->path.native() + "|" + c.quorvalen->marker.native()
                          : "-";
    return out + " ; " + (c.install_dir ? "[" + c.install_dir->native() + "]" : "-");
}

// Every row after "escapes" holds a valid "/i" beside its fault. A reader that kept the parts it
// understood would show "[/i]" for those rows, not "- ; -". Both the object form and the
// two-element array form are accepted.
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
    // One temporary folder serves all rows, and each row overwrites the same launcher.json before
    // reading it back.
    TempDir tmp;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testkit::write_file(tmp / "launcher.json", row.doc);
        EXPECT_EQ(show(load_settings(tmp / "launcher.json")), row.expected);
    }
    // A missing file and a folder standing at the path both read as an empty Config instead of
    // failing.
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
        // save_settings creates the missing folders "config" and "config/app" on its own.
        ASSERT_TRUE(save_settings(state));
        EXPECT_EQ(testkit::file_text(state.settings_path), row.bytes);
        // Read back, the same settings.
        EXPECT_EQ(show(load_settings(state.settings_path)), show(row.config));
        // Nothing but the file is left in its folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "config/app"), {}), 1);
    }
}

// The Config holds a 0xff byte, which is not valid UTF-8, so the save must fail with that message
// and leave the existing "old" file as it was.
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
    // install_dir_of already sees the new Config before any save, so it reads the settings held in
    // memory rather than the file.
    EXPECT_EQ(install_dir_of(state), "/i");
    ASSERT_TRUE(save_settings(state));
    EXPECT_EQ(show(load_settings(state.settings_path)), "- ; [/i]");
}

// A configured install folder takes priority over the state's default. An empty configured path
// stays empty ("") rather than falling back to "/d/Quorvalen Halvordine".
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

// Whom a save runs as: the unprivileged user, or this process's own user (root, for the
// cases that need it).
enum class Saver { unprivileged, self };

// save_settings of each of `saves` in turn, on one state, as `who` in a forked child with
// umask 022; the answers ("saved" or the error), or none when no such user can be had.
std::optional<std::vector<std::string>> saves_as(Saver who, const fs::path& settings_path,
                                                 std::vector<Config> saves) {
    // Saver::unprivileged without a usable user gives nullopt, and the caller skips the test.
    const auto user = unprivileged_user();
    if (who == Saver::unprivileged && !user) return std::nullopt;
    const testkit::ChildEnd end = testkit::in_child([&] {
        // The drop happens only when running as root. Groups are cleared first, then the gid, then
        // the uid, because once setuid gives up root the process may no longer change its groups
        // or gid. Any failure exits with 3, so exited_ok is false and saves_as answers nullopt.
        if (who == Saver::unprivileged && getuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(user->second) != 0 || setuid(user->first) != 0))
            _exit(3);
        // The expected mode 0644 for a newly created settings file is checked under this umask.
        umask(022);
        // All saves share one state, so the second save shows what the first one left behind in
        // the state.
        LauncherState state(settings_path, "/d", {});
        std::string out;
        for (Config& config : saves) {
            state.settings.set(std::move(config));
            auto saved = save_settings(state);
            // Each answer ends with a newline, which is the separator the parent splits on below.
            out += (saved ? "saved" : saved.error()) + '\n';
        }
        return out;
    });
    if (!end.exited_ok()) return std::nullopt;
    const std::string& out = end.said;
    std::vector<std::string> answers;
    // For "saved\nIs a directory (os error 21)\n" this yields two entries. Any text after the last
    // newline is dropped.
    for (std::size_t at = 0, end_at; (end_at = out.find('\n', at)) != std::string::npos;
         at = end_at + 1)
        answers.push_back(out.substr(at, end_at - at));
    return answers;
}

// The temporary folder is made 0755 so the unprivileged user can pass through it. "locked" is
// 0555, so that user may enter it but can create nothing inside. The expected answer is the system
// error text alone, with no path in it.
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
        auto answers = saves_as(Saver::unprivileged, row.settings_path,
                                {Config{std::nullopt, fs::path("/i")}});
        // GTEST_SKIP returns from the test, so the remaining rows are not run either.
        if (!answers) GTEST_SKIP() << "no unprivileged user to run the save as";
        EXPECT_EQ(*answers, std::vector<std::string>{"Permission denied (os error 13)"});
        EXPECT_FALSE(fs::exists(row.settings_path));
    }
}

// Every entry below `root`, links not followed.
std::set<fs::path> entries_below(const fs::path& root) {
    std::set<fs::path> out;
    // recursive_directory_iterator does not descend through links to folders by default, so a link
    // shows up as one entry. Paths are relative to root so they can be compared with row.holder.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.insert(entry.path().lexically_relative(root));
    return out;
}

// How a save met the file that takes the text.
enum class Way {
    created,   // there was none
    replaced,  // a new file took its name
    in_place,  // the same file, rewritten
    untouched  // refused, and left as it was
};

// An access ACL (the bytes of system.posix_acl_access) that also lets user `uid` read.
std::string acl_letting_read(uid_t uid) {
    // put writes the value little-endian, low byte first, in the given number of bytes. The result
    // is a 4-byte header followed by five entries of 2+2+4 bytes each, 44 bytes in all.
    std::string blob;
    const auto put = [&](std::uint32_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) blob += static_cast<char>(value >> (8 * i) & 0xff);
    };
    const std::uint32_t none = 0xffffffff;
    put(2, 4);  // version
    const std::uint32_t entries[][3] = {
        {0x01, 6, none}, {0x02, 4, uid}, {0x04, 4, none}, {0x10, 4, none}, {0x20, 0, none}};
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return blob;
}

std::string acl_of(const fs::path& p) {
    char buf[256];
    // Any failure, including a file with no ACL at all, gives an empty string. That matches `acl`
    // being cleared for each row that sets none.
    const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// A save keeps what the user set on the file: its owner, group, permission bits, links to
// it, its ACL, a link in its place, a refusal to write it, something at its path that is no
// regular file; and leaves nothing else behind. Where nothing would be lost, the file is
// replaced, so that a launcher killed mid-save keeps the old one whole.
TEST(Settings, SaveKeepsWhatTheUserSetOnTheFile) {
    const auto user = unprivileged_user();
    if (!user) GTEST_SKIP() << "no unprivileged user to run the saves as";
    // Rows marked needs_root are skipped when this is false.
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
    const auto not_regular = [](const fs::path& p) {
        return p.native() + " is not a regular file";
    };
    // Filled in by the ACL row's lay_out and cleared before each row. Every holder's ACL is
    // compared against it, so rows that set none expect no ACL.
    std::string acl;
    struct Row {
        std::string_view name;
        // Under the test's folder `t`, where "cfg" (holding launcher.json), "other" and
        // "deep" exist, writable by the saving user. The answer may name a path below `t`.
        std::function<void(const fs::path&)> lay_out;
        std::string_view holder;                             // what takes the text, or "" for none
        std::function<std::string(const fs::path&)> answer;  // of the first save and the next
        Way way;
        unsigned mode = 0;  // of the holder after both
        bool needs_root = false;
        Saver saver = Saver::unprivileged;
        std::string_view second_name = {};  // another link to the holder
    };
    const auto saved = [](const fs::path&) { return std::string("saved"); };
    const auto answer = [](std::string text) { return [text](const fs::path&) { return text; }; };
    // Each row runs two saves on a fresh folder. The Way decides whether the holder's inode must
    // change: it changes only for replaced.
    const Row rows[] = {
        {"no file yet", [](const fs::path&) {}, "cfg/launcher.json", saved, Way::created, 0644},
        {"file of mode 0600", [&](const fs::path& t) { file(t / "cfg/launcher.json", 0600); },
         "cfg/launcher.json", saved, Way::replaced, 0600},
        {"file of mode 0640 whose group is not the one new files get",
         [&](const fs::path& t) {
             // New files in the folder take its group, root's.
             ASSERT_EQ(chown((t / "cfg").c_str(), user->first, 0), 0);
             fs::permissions(t / "cfg", fs::perms(02755));
             file(t / "cfg/launcher.json", 0640);
         },
         "cfg/launcher.json", saved, Way::replaced, 0640, true},
        {"file whose group the user is not in",
         [&](const fs::path& t) {
             file(t / "cfg/launcher.json", 0660);
             // Group 0 is one the saving user is not in, so a new file taking this name could not
             // carry that group. The file is expected to be rewritten in place.
             ASSERT_EQ(chown((t / "cfg/launcher.json").c_str(), user->first, 0), 0);
         },
         "cfg/launcher.json", saved, Way::in_place, 0660, true},
        {"file with a second link",
         [&](const fs::path& t) {
             file(t / "cfg/launcher.json", 0600);
             // Replacing cfg/launcher.json would separate the two names. Rewriting in place keeps
             // other/second.json showing the new text, which row.second_name checks.
             fs::create_hard_link(t / "cfg/launcher.json", t / "other/second.json");
         },
         "cfg/launcher.json", saved, Way::in_place, 0600, false, Saver::unprivileged,
         "other/second.json"},
        {"file with an ACL",
         [&](const fs::path& t) {
             file(t / "cfg/launcher.json", 0640);
             // The ACL lets uid 0 read. A replacement file would lose it, so the row expects
             // in_place.
             acl = acl_letting_read(0);
             ASSERT_EQ(::setxattr((t / "cfg/launcher.json").c_str(), "system.posix_acl_access",
                                  acl.data(), acl.size(), 0),
                       0);
         },
         "cfg/launcher.json", saved, Way::in_place, 0640},
        {"read-only file", [&](const fs::path& t) { file(t / "cfg/launcher.json", 0444); },
         "cfg/launcher.json", answer(denied), Way::untouched, 0444},
        {"another user's file",
         [&](const fs::path& t) {
             testkit::write_file(t / "cfg/launcher.json", "old");
             fs::permissions(t / "cfg/launcher.json", fs::perms(0644));
         },
         "cfg/launcher.json", answer(denied), Way::untouched, 0644, true},
        {"the user's file saved by root",
         [&](const fs::path& t) { file(t / "cfg/launcher.json", 0600); }, "cfg/launcher.json",
         saved, Way::replaced, 0600, true, Saver::self},
        {"writable file in a folder the user may not write",
         [&](const fs::path& t) {
             file(t / "cfg/launcher.json", 0600);
             // In a folder the user may not write, no new file can be created beside the old one,
             // so only an in-place rewrite can succeed.
             fs::permissions(t / "cfg", fs::perms(0555));
         },
         "cfg/launcher.json", saved, Way::in_place, 0600},
        {"relative link in the same folder",
         [&](const fs::path& t) {
             file(t / "cfg/real.json", 0600);
             link(t / "cfg/launcher.json", "real.json");
         },
         "cfg/real.json", saved, Way::replaced, 0600},
        {"relative link into another folder",
         [&](const fs::path& t) {
             file(t / "other/settings.json", 0640);
             link(t / "cfg/launcher.json", "../other/settings.json");
         },
         "other/settings.json", saved, Way::replaced, 0640},
        {"absolute link to a relative link",
         [&](const fs::path& t) {
             file(t / "deep/settings.json", 0600);
             link(t / "other/hop", "../deep/settings.json");
             // An absolute link leads to a relative link, and that link is resolved from its own
             // folder "other", so the text lands in deep/settings.json.
             link(t / "cfg/launcher.json", t / "other/hop");
         },
         "deep/settings.json", saved, Way::replaced, 0600},
        {"link to a missing file",
         [&](const fs::path& t) { link(t / "cfg/launcher.json", "../other/new.json"); },
         "other/new.json", saved, Way::created, 0644},
        {"link to a writable file in a folder the user may not write",
         [&](const fs::path& t) {
             file(t / "other/settings.json", 0600);
             link(t / "cfg/launcher.json", "../other/settings.json");
             // This is the same case as the read-only folder above, but reached through a link
             // into another folder.
             fs::permissions(t / "other", fs::perms(0555));
         },
         "other/settings.json", saved, Way::in_place, 0600},
        {"link to a read-only file",
         [&](const fs::path& t) {
             file(t / "other/settings.json", 0444);
             link(t / "cfg/launcher.json", "../other/settings.json");
         },
         "other/settings.json", answer(denied), Way::untouched, 0444},
        {"link to itself",
         [&](const fs::path& t) { link(t / "cfg/launcher.json", "launcher.json"); }, "",
         answer("Too many levels of symbolic links (os error 40)"), Way::untouched},
        {"folder", [&](const fs::path& t) { fs::create_directory(t / "cfg/launcher.json"); },
         "cfg/launcher.json", answer("Is a directory (os error 21)"), Way::untouched, 0755},
        {"FIFO",
         [&](const fs::path& t) {
             ASSERT_EQ(::mkfifo((t / "cfg/launcher.json").c_str(), 0600), 0);
             give(t / "cfg/launcher.json", 0600);
         },
         "cfg/launcher.json",
         [&](const fs::path& t) { return not_regular(t / "cfg/launcher.json"); }, Way::untouched,
         0600},
        {"socket",
         [&](const fs::path& t) {
             const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (t / "cfg/launcher.json").native();
             ASSERT_LT(path.size(), sizeof address.sun_path);
             path.copy(address.sun_path, path.size());
             // bind leaves a socket file at the path, and it stays there after the socket is
             // closed.
             ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(sock);
             give(t / "cfg/launcher.json", 0755);
         },
         "cfg/launcher.json",
         [&](const fs::path& t) { return not_regular(t / "cfg/launcher.json"); }, Way::untouched,
         0755},
        {"link to a device node, saved by root",
         [&](const fs::path& t) {
             // Creating a device node needs root, so the row is marked needs_root. The expected
             // error names the link's folder joined with the link text, "cfg/../other/null",
             // without normalising it.
             ASSERT_EQ(::mknod((t / "other/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
             fs::permissions(t / "other/null", fs::perms(0666));
             link(t / "cfg/launcher.json", "../other/null");
         },
         "other/null", [&](const fs::path& t) { return not_regular(t / "cfg/../other/null"); },
         Way::untouched, 0666, true, Saver::self},
    };
    // The two saves carry different install folders, so a holder that received the text must end
    // up with the second one, settings_json(second).
    const Config first{std::nullopt, fs::path("/first")}, second{std::nullopt, fs::path("/second")};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && !root) continue;
        TempDir tmp;
        // The unprivileged user must be able to pass through the temporary folder to reach cfg,
        // other and deep.
        fs::permissions(tmp.path(), fs::perms(0755));
        for (const char* folder : {"cfg", "other", "deep"}) {
            fs::create_directory(tmp / folder);
            give(tmp / folder, 0755);
        }
        acl.clear();
        row.lay_out(tmp.path());
        const fs::path settings_path = tmp / "cfg/launcher.json";
        // The link text is recorded so the test can check afterwards that the link itself survived
        // with the same target.
        const std::optional<fs::path> link_text =
            fs::is_symlink(settings_path) ? std::optional(fs::read_symlink(settings_path))
                                          : std::nullopt;
        const fs::path holder = tmp / row.holder;
        // Only a regular file has text to compare. Folders, FIFOs and sockets leave old_text
        // empty.
        const std::string old_text = fs::is_regular_file(holder) ? testkit::file_text(holder) : "";
        // Taken after the layout, with the holder added for the rows that create it. Any temporary
        // file a save leaves behind would then show up as an extra entry.
        auto expected_entries = entries_below(tmp.path());
        if (!row.holder.empty()) expected_entries.insert(row.holder);
        // Held open, so that no new file can take its inode number: the same number after the
        // saves is the same file.
        const UniqueFd held(row.holder.empty() ? -1 : ::open(holder.c_str(), O_PATH | O_NOFOLLOW));
        struct stat before {};
        if (held) {
            ASSERT_EQ(::fstat(held.get(), &before), 0);
        }

        auto answers = saves_as(row.saver, settings_path, {first, second});
        ASSERT_TRUE(answers);
        // The lock stays usable: a second save follows, with the same outcome.
        EXPECT_EQ(*answers, std::vector<std::string>(2, row.answer(tmp.path())));
        if (link_text) {
            EXPECT_TRUE(fs::is_symlink(settings_path));
            if (fs::is_symlink(settings_path)) {
                EXPECT_EQ(fs::read_symlink(settings_path), *link_text);
            }
        }
        EXPECT_EQ(entries_below(tmp.path()), expected_entries);
        if (!row.holder.empty()) {
            struct stat after {};
            ASSERT_EQ(::lstat(holder.c_str(), &after), 0);
            // Text is compared only for a regular file. Special files are checked through their
            // mode and stat fields alone.
            if (S_ISREG(after.st_mode)) {
                EXPECT_EQ(testkit::file_text(holder),
                          row.way == Way::untouched ? old_text : *settings_json(second));
            }
            EXPECT_EQ(after.st_mode & 07777, row.mode);
            EXPECT_EQ(acl_of(holder), acl);
            if (held) {
                EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
                EXPECT_EQ(after.st_rdev, before.st_rdev);
                EXPECT_EQ(after.st_uid, before.st_uid);
                EXPECT_EQ(after.st_gid, before.st_gid);
                EXPECT_EQ(after.st_nlink, before.st_nlink);
                // For example, a replaced 0600 file keeps its mode, owner and link count but gets
                // a new inode. An in_place or untouched file must keep its inode.
                EXPECT_EQ(after.st_ino == before.st_ino, row.way != Way::replaced)
                    << "the file was " << (after.st_ino == before.st_ino ? "kept" : "replaced");
            }
            if (!row.second_name.empty()) {
                EXPECT_EQ(testkit::file_text(tmp / row.second_name), *settings_json(second));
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
    // The document padded with trailing spaces to exactly SETTINGS_MAX_BYTES bytes is still
    // accepted. One byte more, in over-limit.json, must be refused as a whole.
    testkit::write_file(tmp / "at-limit.json",
                        doc + std::string(SETTINGS_MAX_BYTES - doc.size(), ' '));
    testkit::write_file(tmp / "over-limit.json",
                        doc + std::string(SETTINGS_MAX_BYTES + 1 - doc.size(), ' '));
    // Behind the link stands /dev/zero, a character device that never ends. A reader that checked
    // only the size, or followed the stream, would read without limit.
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
            // The first field of /proc/self/statm is the process's total size in pages. The cap is
            // that size plus 512 MiB. Failing to read it or to set the limit exits with 3, and the
            // ASSERT below reports it.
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
            // ru_maxrss is counted in KiB on Linux, so the printed difference is the rise in peak
            // resident memory during the read, in KiB.
            return shown + "\n" + std::to_string(after.ru_maxrss - before.ru_maxrss);
        });
        ASSERT_TRUE(end.exited_ok()) << end.status;
        const std::string& out = end.said;
        const auto newline = out.find('\n');
        ASSERT_NE(newline, std::string::npos);
        EXPECT_EQ(out.substr(0, newline), row.expected);
        const long grown_kib = std::stol(out.substr(newline + 1));
        // The rise must stay below four times the limit expressed in KiB. For /dev/zero this shows
        // the read stopped near the limit instead of growing.
        EXPECT_LT(grown_kib, 4 * static_cast<long>(SETTINGS_MAX_BYTES / 1024)) << "KiB";
    }
}

// HOME is used when it is not empty, with any trailing slash dropped. An XDG value counts only
// when it is absolute. When HOME is empty or unset, the home folder comes from the password
// database, pw.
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
