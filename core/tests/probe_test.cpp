#include "qhv/probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit.hpp"

namespace qhv {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

void touch(const fs::path& p) { testkit::write_file(p, "x"); }

std::string probe_native(const fs::path& folder) {
    auto marker = probe_game_folder(folder);
    return marker ? marker->native() : "(none)";
}

TEST(Probe, OwnEntriesBeforeSubfolders) {
    TempDir tmp;
    const fs::path f = tmp.path() / "game";
    for (const char* sub : {"a", "b", "c"}) {
        touch(f / sub / "GAME.GOG");
        for (int i = 0; i < 50; ++i) touch(f / sub / "deep" / ("data" + std::to_string(i)));
    }
    touch(f / "QUOR.TRE");
    EXPECT_EQ(probe_native(f), (f / "QUOR.TRE").native());
    fs::remove(f / "QUOR.TRE");
    touch(f / "b/deep/QVCD.EXE");  // level 2 loses to any level-1 marker
    const std::string got = probe_native(f);
    EXPECT_TRUE(got.ends_with("/GAME.GOG")) << got;
}

TEST(Probe, DepthLimit) {
    TempDir tmp;
    struct Case {
        const char* below;
        bool found;
    } cases[] = {
        {"QUOR.EXE", true},
        {"1/2/3/4/QUOR.EXE", true},
        {"1/2/3/4/5/QUOR.EXE", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below);
        const fs::path f = tmp.path() / std::to_string(n++);
        touch(f / c.below);
        EXPECT_EQ(probe_native(f), c.found ? (f / c.below).native() : "(none)");
    }
}

TEST(Probe, EntryLimitCountsEveryEntry) {
    TempDir tmp;
    // The folder holds `files` plain files and "sub"; sub holds only the marker, so the
    // marker is entry number files + 2 whatever the listing order.
    struct Case {
        int files;
        bool found;
    } cases[] = {{19998, true}, {19999, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        const fs::path f = tmp.path() / std::to_string(c.files);
        touch(f / "sub/QUOR.EXE");
        for (int i = 0; i < c.files; ++i) {
            const int fd =
                ::open((f / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        EXPECT_EQ(probe_native(f), c.found ? (f / "sub/QUOR.EXE").native() : "(none)");
    }
}

TEST(Probe, MarkerNames) {
    TempDir tmp;
    struct Case {
        std::string file;  // below the probed folder
        bool found;
    } cases[] = {
        // clang-format off
        {"quor.exe", true}, {"Game.Gog", true}, {"QvCd.exe", true}, {"QUOR.TRE", true},
        {"GAME.GOG.bak", false}, {"xGAME.GOG", false}, {"GAME.GO", false}, {"QUOR.EX", false},
        {"QUOR.EXE ", false},
        {"QU\xD0\x9ER.EXE", false},                 // Cyrillic O
        {"\xffQUOR.EXE", false},
        {"QUOR.EXE/readme", false},                 // a folder named like a marker is only entered
        {"GAME.GOG/quor.tre", true},
        {"caf\xC3\xA9/QUOR.EXE", true},             // a folder named beyond ASCII is entered
        // clang-format on
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path f = tmp.path() / std::to_string(n++);
        touch(f / c.file);
        EXPECT_EQ(probe_native(f), c.found ? (f / c.file).native() : "(none)");
    }
}

// A marker whose path is not UTF-8 could be neither stored nor shown: it is passed over.
TEST(Probe, PathsThatAreNotUtf8ArePassedOver) {
    TempDir tmp;
    struct Case {
        std::string folder;  // below the temporary folder
        std::vector<std::string> files;
        std::string want;  // below the folder
    } cases[] = {
        {"a", {"\xff/QUOR.EXE"}, "(none)"},
        {"b", {"sub/x\xff/GAME.GOG"}, "(none)"},
        {"c", {"\xff/QUOR.EXE", "data/cd/GAME.GOG"}, "data/cd/GAME.GOG"},
        {"d\xff", {"QUOR.EXE"}, "(none)"},
        {"e\xff/game", {"QUOR.EXE"}, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path f = tmp.path() / c.folder;
        for (const auto& file : c.files) touch(f / file);
        EXPECT_EQ(probe_native(f), c.want == "(none)" ? c.want : (f / c.want).native());
    }
    // Such a folder still counts as an entry looked at: with it the marker is entry 20,001.
    const fs::path f = tmp.path() / "count";
    touch(f / "sub/QUOR.EXE");
    fs::create_directories(f / "\xff");
    for (int i = 0; i < 19998; ++i) {
        const int fd =
            ::open((f / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(probe_native(f), "(none)");
}

TEST(Probe, SymbolicLinksBelowTheFolderAreNotFollowed) {
    TempDir tmp;
    const fs::path elsewhere = tmp.path() / "elsewhere";
    touch(elsewhere / "QUOR.EXE");
    touch(elsewhere / "GAME.GOG");
    const fs::path f = tmp.path() / "game";
    fs::create_directories(f / "sub");
    fs::create_symlink(elsewhere / "QUOR.EXE", f / "QUOR.EXE");
    fs::create_directory_symlink(elsewhere, f / "linked");
    fs::create_symlink(elsewhere / "GAME.GOG", f / "sub/game.gog");
    EXPECT_EQ(probe_native(f), "(none)");

    // The probed folder itself may be a link.
    const fs::path link = tmp.path() / "link";
    fs::create_directory_symlink(elsewhere, link);
    const std::string got = probe_native(link);
    EXPECT_TRUE(got == (link / "QUOR.EXE").native() || got == (link / "GAME.GOG").native()) << got;
}

// Changes the working folder: CTest runs each test in a process of its own, and it is
// put back for a run of the whole binary.
TEST(Probe, FolderForms) {
    TempDir tmp;
    touch(tmp.path() / "game/QUOR.EXE");
    touch(tmp.path() / "file");
    const fs::path saved_cwd = fs::current_path();
    fs::current_path(tmp.path());
    struct Case {
        fs::path folder;
        std::string want;
    } cases[] = {
        {tmp.path() / "game/", (tmp.path() / "game/QUOR.EXE").native()},
        {"game", "game/QUOR.EXE"},
        {"game/", "game/QUOR.EXE"},
        {"./game", "./game/QUOR.EXE"},
        {"file", "(none)"},
        {"missing", "(none)"},
        {"", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.native());
        EXPECT_EQ(probe_native(c.folder), c.want);
    }
    fs::current_path(saved_cwd);
}

TEST(Probe, CandidatesAreProbedLazilyInOrder) {
    TempDir tmp;
    const fs::path c1 = tmp.path() / "one", c2 = tmp.path() / "two", c3 = tmp.path() / "three",
                   c4 = tmp.path() / "four/";
    touch(c1 / "readme");
    touch(c2 / "data/QUOR.TRE");
    auto found = probe_candidates(
        {{Store::steam, c1}, {Store::folder, c2}, {Store::steam, c3}, {Store::gog, c4}});
    auto first = found.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->store, Store::folder);
    EXPECT_EQ(first->path.native(), c2.native());
    EXPECT_EQ(first->marker.native(), (c2 / "data/QUOR.TRE").native());
    // The fourth candidate gets its marker only now; a probe made ahead would miss it.
    touch(c4 / "GAME.GOG");
    auto second = found.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->store, Store::gog);
    EXPECT_EQ(second->path.native(), c4.native());
    EXPECT_EQ(second->marker.native(), (tmp.path() / "four/GAME.GOG").native());
    EXPECT_FALSE(found.next());
}

TEST(Probe, SameFolder) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    struct Case {
        fs::path a, b;
        bool same;
    } cases[] = {
        {"/Games/Quor", "/games/QUOR", true},
        {"C:\\Games\\Quor", "c:/games/quor", true},
        {"/games/quor///", "/games/quor", true},
        {"/", "", true},
        {"/games/quor", "/games/./quor", false},
        {"/games/ÉTÉ", "/games/été", false},
        {tmp.path() / "real", tmp.path() / "link", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.native() + " | " + c.b.native());
        EXPECT_EQ(same_folder(c.a, c.b), c.same);
    }
}

}  // namespace
}  // namespace qhv
