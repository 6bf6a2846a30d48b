/*
 * Tests how the launcher finds, saves and reports the game copy through get_status,
 * set_quorvalen_folder and set_install_dir, called via FakeContext over a FakeHome. Helpers build
 * the expected JSON answers and read launcher.json back, so each check compares whole strings.
 * ownership_json gives the owned copy and the others; status_json extends it with the install
 * folder, installed version and CDN base. The fixture clears QHV_CDN, so the default CDN base is
 * expected unless a row sets it. Cases cover detected library copies, stale saved copies,
 * switching copies, hand-picked folders and paths that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "backend_fixtures.hpp"
#include "fake_context.hpp"
#include "manifest_json.hpp"
#include "qhv/base/json.hpp"
#include "release_context.hpp"
#include "testkit.hpp"

namespace qhv::launcher {
namespace {

using namespace testing;

// The exact refusal text; tests compare it whole.
constexpr std::string_view NOT_A_GAME_FOLDER =
    "That folder doesn't contain Thalcorran: Quorvalen (looked for GAME.GOG, QUOR.TRE, "
    "QUOR.EXE or QVCD.EXE).";

// Quotes path and marker from their native strings. For example, store steam, path /h/a and marker
// /h/a/QUOR.EXE give {"store":"steam","path":"/h/a","marker":"/h/a/QUOR.EXE"}.
std::string found_json(std::string_view store, const fs::path& path, const fs::path& marker) {
    return R"({"store":")" + std::string(store) + R"(","path":)" + json::literal(path.native()) +
           R"(,"marker":)" + json::literal(marker.native()) + "}";
}

// A comma is added only when the text does not end in '[', so none precedes the first element.
// ownership_json("null", {}) gives {"owned":null,"others":[]}.
std::string ownership_json(const std::string& owned, std::initializer_list<std::string> others) {
    std::string out = R"({"owned":)" + owned + R"(,"others":[)";
    for (const std::string& o : others) out += (out.back() == '[' ? "" : ",") + o;
    return out + "]}";
}

// The answer of a call that must succeed.
std::string ok(const FakeContext::Outcome& out) {
    // Errors and missing answers are returned as marked text, so a failed EXPECT_EQ shows what
    // came back instead of dereferencing an empty optional.
    EXPECT_TRUE(out.dispatched);
    if (!out.answer) return "<no answer>";
    if (!*out.answer) return "<error> " + out.answer->error();
    return **out.answer;
}

// The counterpart of ok for calls that must fail; a success comes back marked with <value>.
std::string error(const FakeContext::Outcome& out) {
    if (!out.answer) return "<no answer>";
    if (*out.answer) return "<value> " + **out.answer;
    return out.answer->error();
}

// The copy saved in launcher.json as "store|path|marker", "-" for none, "no file".
std::string saved_copy(const FakeHome& home) {
    // Tells "no settings file at all" apart from "a file without a saved copy".
    if (!fs::exists(home.settings_path())) return "no file";
    const Config c = load_settings(home.settings_path());
    if (!c.quorvalen) return "-";
    return std::string(store_name(c.quorvalen->store)) + "|" + c.quorvalen->path.native() + "|" +
           c.quorvalen->marker.native();
}

std::string status_json(const std::string& ownership, const fs::path& install_dir,
                        std::string_view installed = "null") {
    // Drops the closing brace of the ownership JSON and appends the status keys. The full key
    // order is therefore owned, others, install_dir, installed_version, cdn.
    return ownership.substr(0, ownership.size() - 1) + R"(,"install_dir":)" +
           json::literal(install_dir.native()) + R"(,"installed_version":)" +
           std::string(installed) + R"(,"cdn":)" + json::literal(DEFAULT_CDN_BASE) + "}";
}

// cdn_ is declared first, so QHV_CDN is cleared before home_ is constructed.
class GameCopy : public ::testing::Test {
protected:
    ScopedEnv cdn_{"QHV_CDN", std::nullopt};
    FakeHome home_;
};

TEST_F(GameCopy, NothingFoundAndNothingWritten) {
    auto state = home_.state();
    FakeContext ctx(state);
    EXPECT_EQ(ok(ctx.call("get_status")),
              status_json(ownership_json("null", {}), home_.default_install_dir()));
    // A get_status that finds nothing must not even create the settings folder.
    EXPECT_FALSE(fs::exists(home_.settings_path().parent_path()));
}

TEST_F(GameCopy, DetectedSteamCopyIsSavedAndAnswered) {
    const fs::path a = home_.add_steam_copy("QuorA");
    auto state = home_.state();
    FakeContext ctx(state);
    const std::string owned = found_json("steam", a, a / "QUOR.EXE");
    EXPECT_EQ(ok(ctx.call("get_status")),
              status_json(ownership_json(owned, {}), home_.default_install_dir()));
    // The detected copy is written to launcher.json although only get_status was called.
    EXPECT_EQ(saved_copy(home_), "steam|" + a.native() + "|" + (a / "QUOR.EXE").native());
}

TEST_F(GameCopy, SavedCopyWithAnotherMarkerKeepsTheFile) {
    const fs::path g = home_.home() / "games/classic";
    testkit::write_file(g / "sub/QVCD.EXE", "x");
    auto state = home_.state();
    FakeContext ctx(state);
    ASSERT_EQ(ok(ctx.call("set_quorvalen_folder", R"({"path":)" + json::literal(g.native()) + "}")),
              ownership_json(found_json("folder", g, g / "sub/QVCD.EXE"), {}));
    // Snapshot used to show that the later status read does not rewrite the file.
    const std::string before = testkit::file_text(home_.settings_path());

    fs::remove_all(g / "sub");
    testkit::write_file(g / "quor.tre", "x");
    // The marker is found again under a different name in lower case, quor.tre, and status reports
    // it. The settings file must stay byte-identical, keeping the old marker.
    EXPECT_EQ(ok(ctx.call("get_status")),
              status_json(ownership_json(found_json("folder", g, g / "quor.tre"), {}),
                          home_.default_install_dir()));
    EXPECT_EQ(testkit::file_text(home_.settings_path()), before);
}

TEST_F(GameCopy, StaleSavedCopy) {
    const fs::path stale = home_.home() / "gone";
    const Found saved{Store::folder, stale, stale / "QUOR.EXE"};
    struct Row {
        std::string_view name;
        bool steam_copy;
    } rows[] = {{"with a Steam copy", true}, {"without a Steam copy", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with no library copies and no settings folder, then saves a folder copy
        // whose directory does not exist.
        home_.remove_steam_copies();
        fs::remove_all(home_.settings_path().parent_path());
        const fs::path a = row.steam_copy ? home_.add_steam_copy("QuorA") : fs::path();
        auto state = home_.state(Config{saved, std::nullopt});
        ASSERT_TRUE(save_settings(*state));
        FakeContext ctx(state);
        // A detected copy replaces the stale one in the file. Without one, status reports no copy
        // but keeps the stale entry, so that folder can become the copy again once a marker
        // appears.
        if (row.steam_copy) {
            const std::string owned = found_json("steam", a, a / "QUOR.EXE");
            EXPECT_EQ(ok(ctx.call("get_status")),
                      status_json(ownership_json(owned, {}), home_.default_install_dir()));
            EXPECT_EQ(saved_copy(home_), "steam|" + a.native() + "|" + (a / "QUOR.EXE").native());
        } else {
            EXPECT_EQ(ok(ctx.call("get_status")),
                      status_json(ownership_json("null", {}), home_.default_install_dir()));
            EXPECT_EQ(saved_copy(home_),
                      "folder|" + stale.native() + "|" + (stale / "QUOR.EXE").native());
            // Back in place, it is the copy in use again.
            testkit::write_file(stale / "GAME.GOG", "x");
            EXPECT_EQ(
                ok(ctx.call("get_status")),
                status_json(ownership_json(found_json("folder", stale, stale / "GAME.GOG"), {}),
                            home_.default_install_dir()));
        }
    }
}

TEST_F(GameCopy, TwoSteamCopiesAndSwitching) {
    const fs::path a = home_.add_steam_copy("QuorA");
    const fs::path b = home_.add_steam_copy("QuorB", "GAME.GOG");
    const std::string fa = found_json("steam", a, a / "QUOR.EXE");
    const std::string fb = found_json("steam", b, b / "GAME.GOG");
    auto state = home_.state();
    FakeContext ctx(state);
    // a, added first, is owned and b is listed among others; the answer's order follows that.
    EXPECT_EQ(ok(ctx.call("get_status")),
              status_json(ownership_json(fa, {fb}), home_.default_install_dir()));

    EXPECT_EQ(ok(ctx.call("set_quorvalen_folder", R"({"path":)" + json::literal(b.native()) + "}")),
              ownership_json(fb, {fa}));
    EXPECT_EQ(saved_copy(home_), "steam|" + b.native() + "|" + (b / "GAME.GOG").native());

    // Written with a trailing '/': still the Steam copy, kept exactly as given.
    const std::string slashed = a.native() + "/";
    EXPECT_EQ(ok(ctx.call("set_quorvalen_folder", R"({"path":)" + json::literal(slashed) + "}")),
              ownership_json(found_json("steam", slashed, a / "QUOR.EXE"), {fb}));
    EXPECT_EQ(saved_copy(home_), "steam|" + slashed + "|" + (a / "QUOR.EXE").native());
}

TEST_F(GameCopy, HandPickedFolder) {
    const fs::path a = home_.add_steam_copy("QuorA");
    const fs::path b = home_.add_steam_copy("QuorB");
    const fs::path g = home_.home() / "gog/Quorvalen";
    testkit::write_file(g / "GAME.GOG", "x");
    // This marker lies five levels below deep, too far down to count, so deep is refused just like
    // a missing folder.
    testkit::write_file(home_.home() / "deep/1/2/3/4/5/QUOR.EXE", "x");
    auto state = home_.state();
    FakeContext ctx(state);

    // The picked folder becomes owned with store folder while both detected copies are listed as
    // others.
    EXPECT_EQ(ok(ctx.call("set_quorvalen_folder", R"({"path":)" + json::literal(g.native()) + "}")),
              ownership_json(found_json("folder", g, g / "GAME.GOG"),
                             {found_json("steam", a, a / "QUOR.EXE"),
                              found_json("steam", b, b / "QUOR.EXE")}));
    const std::string saved = testkit::file_text(home_.settings_path());

    // A refused pick must leave launcher.json byte-identical.
    for (const fs::path& refused : {home_.home() / "deep", home_.home() / "missing"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(error(ctx.call("set_quorvalen_folder",
                                 R"({"path":)" + json::literal(refused.native()) + "}")),
                  NOT_A_GAME_FOLDER);
        EXPECT_EQ(testkit::file_text(home_.settings_path()), saved);
    }
}

TEST_F(GameCopy, StatusNamesTheInstalledVersionAndTheReleaseHost) {
    const fs::path dir = home_.home() / "install";
    Manifest m;
    m.format = RELEASE_FORMAT;
    m.version = "1.4.2";
    m.launch = {{"linux", "game"}};
    testkit::write_file(dir / ".qhv/installed.json", testkit::manifest_json(m));
    testkit::write_file(home_.home() / "other/.qhv/installed.json", "{broken");
    // QHV_CDN is reported as given, even when empty or padded with spaces, but a value that is not
    // UTF-8 falls back to DEFAULT_CDN_BASE. A damaged installed.json yields a null
    // installed_version rather than an error.
    struct Row {
        std::string_view name;
        std::optional<std::string_view> cdn;
        fs::path install_dir;
        std::string expected_cdn, installed;
    } rows[] = {
        {"unset", std::nullopt, dir, std::string(DEFAULT_CDN_BASE), R"("1.4.2")"},
        {"empty", "", dir, "", R"("1.4.2")"},
        {"as set, not trimmed", " http://127.0.0.1:9/x/ ", dir, " http://127.0.0.1:9/x/ ",
         R"("1.4.2")"},
        {"not UTF-8", "http://\xff", dir, std::string(DEFAULT_CDN_BASE), R"("1.4.2")"},
        {"damaged installed.json", std::nullopt, home_.home() / "other",
         std::string(DEFAULT_CDN_BASE), "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv cdn("QHV_CDN", row.cdn);
        // Each row uses the row's install folder and no saved copy.
        auto state = home_.state(Config{std::nullopt, row.install_dir});
        FakeContext ctx(state);
        EXPECT_EQ(ok(ctx.call("get_status")),
                  R"({"owned":null,"others":[],"install_dir":)" +
                      json::literal(row.install_dir.native()) + R"(,"installed_version":)" +
                      row.installed + R"(,"cdn":)" + json::literal(row.expected_cdn) + "}");
    }
}

// A path that is not UTF-8 cannot be shown to the page nor kept in launcher.json: such a copy
// is passed over as if it were not there, and the launcher stays usable.
TEST_F(GameCopy, SteamCopiesWhosePathsAreNotUtf8ArePassedOver) {
    const fs::path valid_library = home_.home() / "library";
    struct Row {
        std::string_view name;
        std::string_view home;  // below the temporary folder
        std::string_view marker;
        bool valid_beside;
    } rows[] = {
        {"library under a folder not UTF-8, alone", "h\xff", "QUOR.EXE", false},
        {"library under a folder not UTF-8, beside a valid library", "h\xff", "QUOR.EXE", true},
        {"marker in a subfolder not UTF-8, alone", "h", "disc\xff/QUOR.EXE", false},
        {"marker in a subfolder not UTF-8, beside a valid library", "h", "disc\xff/QUOR.EXE", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path home = home_.home() / row.home;
        fs::remove_all(home);
        fs::remove_all(valid_library);
        fs::remove_all(home_.settings_path().parent_path());
        // HOME is pointed at the row's folder so copies are looked for under its roots.
        ScopedEnv home_env("HOME", home.native());
        // The first root holds the copy passed over; the second lists the valid library.
        const fs::path passed_over =
            FakeHome::add_steam_app(home / FakeHome::STEAM_ROOTS[0], "QuorA", row.marker);
        std::string owned = "null", saved = "no file";
        if (row.valid_beside) {
            // The second root's libraryfolders.vdf lists valid_library, whose copy must be the
            // only one reported and saved.
            testkit::write_file(home / FakeHome::STEAM_ROOTS[1] / "steamapps/libraryfolders.vdf",
                                "\"libraryfolders\" { \"0\" { \"path\" " +
                                    json::literal(valid_library.native()) + " } }");
            const fs::path b = FakeHome::add_steam_app(valid_library, "QuorB");
            owned = found_json("steam", b, b / "QUOR.EXE");
            saved = "steam|" + b.native() + "|" + (b / "QUOR.EXE").native();
        }
        ASSERT_TRUE(fs::exists(passed_over / row.marker));
        auto state = home_.state();
        FakeContext ctx(state);
        EXPECT_EQ(ok(ctx.call("get_status")),
                  status_json(ownership_json(owned, {}), home_.default_install_dir()));
        EXPECT_EQ(saved_copy(home_), saved);

        // Setting the install folder still works beside a passed-over copy. When no copy exists,
        // the file it writes holds none, which saved_copy shows as -.
        EXPECT_EQ(ok(ctx.call("set_install_dir", R"({"path":"/x"})")),
                  R"("/x/Quorvalen Halvordine")");
        EXPECT_EQ(ok(ctx.call("get_status")),
                  status_json(ownership_json(owned, {}), "/x/Quorvalen Halvordine"));
        EXPECT_EQ(saved_copy(home_), saved == "no file" ? "-" : saved);
    }
}

TEST_F(GameCopy, HandPickedFolderWhoseMarkerPathIsNotUtf8) {
    const fs::path only = home_.home() / "only";
    testkit::write_file(only / "disc\xff/QUOR.EXE", "x");
    // Level 1 holds the marker that is passed over; a level deeper, one that is not.
    const fs::path both = home_.home() / "both";
    testkit::write_file(both / "disc\xff/QUOR.EXE", "x");
    testkit::write_file(both / "data/cd/GAME.GOG", "x");
    auto state = home_.state();
    FakeContext ctx(state);

    // The only marker sits under a folder name that is not UTF-8, so the pick is refused and no
    // settings file is written.
    EXPECT_EQ(
        error(ctx.call("set_quorvalen_folder", R"({"path":)" + json::literal(only.native()) + "}")),
        NOT_A_GAME_FOLDER);
    EXPECT_EQ(saved_copy(home_), "no file");

    // The deeper marker with a valid path is used even though a passed-over one sits at level 1.
    const std::string owned = found_json("folder", both, both / "data/cd/GAME.GOG");
    EXPECT_EQ(
        ok(ctx.call("set_quorvalen_folder", R"({"path":)" + json::literal(both.native()) + "}")),
        ownership_json(owned, {}));
    EXPECT_EQ(ok(ctx.call("set_install_dir", R"({"path":"/x"})")), R"("/x/Quorvalen Halvordine")");
    EXPECT_EQ(ok(ctx.call("get_status")),
              status_json(ownership_json(owned, {}), "/x/Quorvalen Halvordine"));
    EXPECT_EQ(saved_copy(home_),
              "folder|" + both.native() + "|" + (both / "data/cd/GAME.GOG").native());
}

}  // namespace
}  // namespace qhv::launcher
