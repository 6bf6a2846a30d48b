/*
 * Tests the VDF text parser and vdf_get lookup, folder_key normalisation, store name parsing, and
 * Steam discovery. Discovery works as follows: scan_steam_root reads steamapps/libraryfolders.vdf
 * under a root to list library folders, reads each library's appmanifest_*.acf files, and returns
 * steamapps/common/<installdir> candidates for apps that match by appid or by name;
 * steam_candidates does this for several roots under a home folder. Helpers build tab-separated
 * AppState manifests in library folders and reduce results to native path strings. While reducing
 * candidates, they also check that each one is tagged Store::steam.
 */
#include "qhv/steam.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit.hpp"

namespace qhv {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;
using testkit::write_file;

// Values are pasted between quotes without escaping, so tests can put raw bytes such as "\xe9"
// into a field.
std::string manifest(std::string_view appid, std::string_view name, std::string_view installdir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(appid) + "\"\n\t\"name\"\t\t\"" +
           std::string(name) + "\"\n\t\"installdir\"\t\t\"" + std::string(installdir) + "\"\n}\n";
}

// Writes an app manifest into <library>/steamapps.
void add_app(const fs::path& library, std::string_view file, std::string_view appid,
             std::string_view name, std::string_view installdir) {
    write_file(library / "steamapps" / file, manifest(appid, name, installdir));
}

std::vector<std::string> natives(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.native());
    return out;
}

// Checks in passing that every candidate has Store::steam, and keeps only its path.
std::vector<std::string> natives(const std::vector<Candidate>& cands) {
    std::vector<std::string> out;
    for (const auto& c : cands) {
        EXPECT_EQ(c.store, Store::steam);
        out.push_back(c.path.native());
    }
    return out;
}

// A compact form of a tree: maps in braces, texts in brackets.
std::string dump(const VdfNode& node) {
    // A node with no text is treated as a map. Entries print in the map's order, which the parse
    // cases show is byte order of the keys: "10" < "2" < "B" < "b".
    if (const std::string* t = node.text()) return "[" + *t + "]";
    std::string out = "{";
    for (const auto& [k, v] : *node.map()) out += k + "=" + dump(v) + ",";
    return out + "}";
}

TEST(Vdf, ParseTable) {
    struct Case {
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {R"("AppState" { "appid" "1" "UserConfig" { "language" "english" } })",
         "{AppState={UserConfig={language=[english],},appid=[1],},}"},
        {R"("k" "a\"b")", "{k=[a\"b],}"},
        {R"("k" "\n\t\\\x")", "{k=[\n\t\\x],}"},
        {"\"k\" \"two\nlines\"", "{k=[two\nlines],}"},
        {R"("k" "1" "k" { "a" "b" } "k" "2")", "{k=[2],}"},
        {R"("a" { "b" "1" "c" } "d" "2")", "{a={b=[1],},d=[2],}"},
        {R"("a" { "b" { "c" "1")", "{a={b={c=[1],},},}"},
        {R"("a" "1" "b")", "{a=[1],}"},
        {"// \"x\" \"y\"\n\"a\" // note\n\"1\" // end", "{a=[1],}"},
        {R"("a" "1" } "b" "2")", "{a=[1],}"},
        {R"({ "a" "1" } "b" "2")", "{a=[1],}"},
        {R"(#base "x.vdf" unquoted 12 "k" "v" [$WIN32])", "{x.vdf=[k],}"},
        {R"(word "k" "v" [$WIN32] é)", "{k=[v],}"},
        {R"("a" /"1" "b" "/x/")", "{a=[1],b=[/x/],}"},
        {R"("a" "cut off)", "{a=[cut off],}"},
        {R"("a" "x\)", "{a=[x],}"},
        {R"("a" ")", "{a=[],}"},
        {R"("b" "1" "B" "2" "10" "3" "2" "4")", "{10=[3],2=[4],B=[2],b=[1],}"},
        {"", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dump(parse_vdf(c.text)), c.want);
    }
}

TEST(Vdf, AbsurdNestingIsCutNotFollowed) {
    // A damaged file nested 100,000 levels deep must not exhaust the stack; what follows
    // the deep block still reads as usual.
    std::string text = "\"top\" {";
    // "after" must be found inside "top", not at the root, so all 100,000 closing braces have to
    // balance their openers even past the depth where nesting is cut.
    for (int i = 0; i < 100000; ++i) text += "\"a\" {";
    for (int i = 0; i < 100000; ++i) text += "}";
    text += "\"after\" \"yes\" }";
    const VdfNode root = parse_vdf(text);
    const VdfNode* top = vdf_get(root, "top");
    ASSERT_NE(top, nullptr);
    const VdfNode* after = vdf_get(*top, "after");
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after->text(), nullptr);
    EXPECT_EQ(*after->text(), "yes");
}

TEST(Vdf, GetIgnoresAsciiCaseOnly) {
    // The map holds the keys in byte order: Key, k, kEY, Étape. Lookup returns the first match, so
    // "kEY" finds "Key" → "1" and "K" finds "k" → "3". Only ASCII letters fold: "ÉTAPE" matches
    // "Étape" through the exact É and the folded TAPE, while "étape" finds nothing.
    const VdfNode root = parse_vdf(R"("Key" "1" "kEY" "2" "k" "3" "Étape" "4")");
    struct Case {
        std::string_view key;
        const char* want;  // null: no match
    } cases[] = {
        {"KEY", "1"},      {"key", "1"}, {"kEY", "1"},       {"ke", nullptr},
        {"keys", nullptr}, {"K", "3"},   {"étape", nullptr}, {"ÉTAPE", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const VdfNode* got = vdf_get(root, c.key);
        if (!c.want) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        ASSERT_NE(got->text(), nullptr);
        EXPECT_EQ(*got->text(), c.want);
    }
    EXPECT_EQ(vdf_get(*vdf_get(root, "k"), "k"), nullptr);  // a text has no children
}

// folder_key lowercases ASCII letters only, turns backslashes into slashes, and drops trailing
// slashes, so "/" becomes "". It keeps "." and ".." segments and inner double slashes. An invalid
// UTF-8 byte becomes U+FFFD (EF BF BD).
TEST(Steam, FolderKeyAndStoreNames) {
    struct Case {
        fs::path path;
        std::string_view want;
    } cases[] = {
        {"/Home/Player/Games/", "/home/player/games"},
        {"/", ""},
        {"", ""},
        {"C:\\Games\\Quor\\\\", "c:/games/quor"},
        {"/a/./b//../c//", "/a/./b//../c"},
        {"/ÉTÉ/X", "/ÉtÉ/x"},
        {fs::path(std::string("/g/a\xff")), "/g/a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(folder_key(c.path), c.want);
    }
    // Store names round-trip. parse_store is case-sensitive, so "Steam" is refused, and an empty
    // name is refused too.
    for (Store s : {Store::gog, Store::steam, Store::folder})
        EXPECT_EQ(parse_store(store_name(s)), s);
    EXPECT_EQ(store_name(Store::folder), "folder");
    EXPECT_EQ(parse_store("Steam"), std::nullopt);
    EXPECT_EQ(parse_store(""), std::nullopt);
}

TEST(Steam, LibrariesInKeyByteOrderWithTheRootOnce) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    // Library "0" is the root itself, written with a doubled trailing slash so that the
    // file's written form can be told from the appended root.
    std::string vdf = "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root.native() +
                      "//\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\" { \"228980\" \"1234\" }\n\t}\n";
    // Each of ten libraries gets one app whose name matches and whose installdir is "Q".
    for (int k = 1; k <= 10; ++k) {
        const fs::path lib = tmp.path() / ("lib" + std::to_string(k));
        vdf +=
            "\t\"" + std::to_string(k) + "\"\n\t{\n\t\t\"path\"\t\t\"" + lib.native() + "\"\n\t}\n";
        add_app(lib, "appmanifest_" + std::to_string(k) + ".acf", "9", "Thalcorran: Quorvalen",
                "Q");
    }
    // An entry without "path" adds no library.
    vdf += "\t\"11\" { \"label\" \"no path\" }\n}\n";
    write_file(root / "steamapps/libraryfolders.vdf", vdf);
    add_app(root, "appmanifest_0.acf", "9", "Thalcorran: Quorvalen", "Q");

    // The root appears once, in the form the file gives it with "//". The other libraries follow
    // in key byte order: "1", "10", "2" … "9".
    std::vector<std::string> want = {root.native() + "//steamapps/common/Q"};
    for (int k : {1, 10, 2, 3, 4, 5, 6, 7, 8, 9})
        want.push_back((tmp.path() / ("lib" + std::to_string(k)) / "steamapps/common/Q").native());
    EXPECT_EQ(natives(scan_steam_root(root, "7654321")), want);
}

// With no file, or a file that cannot be used, only the root is scanned. A library list that omits
// the root gets the root appended after the listed libraries. A list that includes it keeps the
// file's order. The legacy form maps numbered keys straight to paths, and the numeric-looking
// stats keys add no library. A single non-UTF-8 byte anywhere voids the whole file, including its
// valid library.
TEST(Steam, LibraryFileFormsAndFailures) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path lib = tmp.path() / "lib";
    add_app(root, "appmanifest_1.acf", "9", "Quorvalen", "R");
    add_app(lib, "appmanifest_1.acf", "9", "Quorvalen", "L");
    const std::string at_root = (root / "steamapps/common/R").native();
    const std::string at_lib = (lib / "steamapps/common/L").native();
    struct Case {
        const char* name;
        std::optional<std::string> vdf;  // none: no file
        std::vector<std::string> want;
    } cases[] = {
        {"no file", std::nullopt, {at_root}},
        {"legacy form with capitals and plain values",
         "\"LibraryFolders\"\n{"
         "\n\t\"TimeNextStatsReport\"\t\"1700000000\"\n\t\"ContentStatsID\"\t\"-42\"\n\t\"1\"\t\"" +
             lib.native() + "\"\n}\n",
         {at_lib, at_root}},
        {"not UTF-8",
         "\"libraryfolders\" { \"1\" \"" + lib.native() + "\" \"x\" \"\xff\" }",
         {at_root}},
        {"libraryfolders is a text", "\"libraryfolders\" \"" + lib.native() + "\"", {at_root}},
        {"root listed after a library",
         "\"libraryfolders\" { \"0\" { \"path\" \"" + lib.native() + "\" } \"1\" { \"path\" \"" +
             root.native() + "\" } }",
         {at_lib, at_root}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root / "steamapps/libraryfolders.vdf";
        // The file is removed first so that the "no file" case truly has none; fs::remove of a
        // missing path simply returns false.
        fs::remove(file);
        if (c.vdf) write_file(file, *c.vdf);
        EXPECT_EQ(natives(scan_steam_root(root, "7654321")), c.want);
    }
}

// An appid match comes first whatever its name. Name matches tolerate case, punctuation, spacing
// and a parenthesised suffix, and two apps sharing installdir "Named" both appear. Refused: a
// sequel number, an added subtitle, an empty or non-text installdir, a zero-padded appid, an
// accented name, a non-UTF-8 installdir, a root key other than AppState, a manifest with neither
// appid nor name, and file names that differ in case, prefix or suffix. Entries 17 and 18 are a
// folder and a pipe named like manifests; opening the pipe for reading would block with no writer.
TEST(Steam, ManifestTests) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const std::string id = "7654321";
    // Matches.
    add_app(root, "appmanifest_1.acf", id, "Unrelated Tool", "Exact");
    add_app(root, "appmanifest_2.acf", "100", "Thalcorran: Quorvalen", "Named");
    add_app(root, "appmanifest_3.acf", "101", "THALCORRAN - QUOR-VALEN (Classic)", "Caps");
    add_app(root, "appmanifest_4.acf", "102", "quor valen", "Named");  // same folder as 2
    // Refusals.
    add_app(root, "appmanifest_5.acf", "103", "Thalcorran: Quorvalen 2", "Sequel");
    add_app(root, "appmanifest_6.acf", "104", "Quorvalen: Gloamward", "Gloam");
    add_app(root, "appmanifest_7.acf", id, "Thalcorran: Quorvalen", "");
    add_app(root, "appmanifest_8.acf", "0" + id, "Other", "Padded");
    add_app(root, "appmanifest_9.ACF", id, "Quorvalen", "Suffix");
    add_app(root, "Appmanifest_10.acf", id, "Quorvalen", "Prefix");
    add_app(root, "appmanifest_11.acf.bak", id, "Quorvalen", "Backup");
    add_app(root, "appmanifest_12.acf", "105", "Quorválen", "Accent");
    write_file(root / "steamapps/appmanifest_13.acf", manifest(id, "Quorvalen", "Latin1\xe9"));
    write_file(root / "steamapps/appmanifest_14.acf",
               R"("Other" { "appid" "7654321" "installdir" "NoState" })");
    write_file(root / "steamapps/appmanifest_15.acf",
               R"("AppState" { "appid" "7654321" "installdir" { } })");
    write_file(root / "steamapps/appmanifest_16.acf", R"("AppState" { "installdir" "Nameless" })");
    fs::create_directories(root / "steamapps/appmanifest_17.acf");
    ASSERT_EQ(::mkfifo((root / "steamapps/appmanifest_18.acf").c_str(), 0600), 0);

    const fs::path common = root / "steamapps/common";
    auto got = natives(scan_steam_root(root, id));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (common / "Exact").native());
    got.erase(got.begin());
    // Only the appid match's first place is asserted; the order of the name matches is not, so
    // they are sorted before comparing.
    std::sort(got.begin(), got.end());
    const std::vector<std::string> named = {(common / "Caps").native(), (common / "Named").native(),
                                            (common / "Named").native()};
    EXPECT_EQ(got, named);
}

TEST(Steam, CandidatesAcrossRootsInRootOrder) {
    TempDir tmp;
    const fs::path home = tmp.path();
    const fs::path first = home / "Library/Application Support/Steam";
    const fs::path second = home / ".steam/steam";
    const fs::path third = home / ".local/share/Steam";
    const fs::path lib = home / "lib";
    const std::string id = "7654321";
    add_app(first, "appmanifest_1.acf", "1", "Quorvalen", "A");
    // The second root is a link to the third: the same games under two written forms.
    fs::create_directories(third);
    fs::create_directories(second.parent_path());
    fs::create_directory_symlink(third, second);
    write_file(third / "steamapps/libraryfolders.vdf",
               "\"libraryfolders\" { \"1\" { \"path\" \"" + lib.native() + "\" } }");
    add_app(lib, "appmanifest_2.acf", "2", "Quorvalen", "X");
    add_app(third, "appmanifest_3.acf", id, "Tool", "B");
    add_app(third, "appmanifest_4.acf", "4", "Quorvalen", "C");
    add_app(third, "appmanifest_5.acf", "5", "Quorvalen Classic", "C");

    // The roots are scanned in the order first, second, third. The link and its target both
    // appear, each under its own written form. Within the second root, the appid match B leads,
    // then name matches from the listed library (X) and then from the root itself (C). A path
    // string already given is not repeated: manifests 4 and 5 give C once, and X does not come
    // back under the third root.
    const std::vector<std::string> want = {
        (first / "steamapps/common/A").native(), (second / "steamapps/common/B").native(),
        (lib / "steamapps/common/X").native(),   (second / "steamapps/common/C").native(),
        (third / "steamapps/common/B").native(), (third / "steamapps/common/C").native(),
    };
    EXPECT_EQ(natives(steam_candidates(home, id)), want);
}

// Changes HOME and the working folder: CTest runs each test in a process of its own, and
// both are put back for a run of the whole binary.
TEST(Steam, CandidatesUnderHomeOrWorkingFolder) {
    TempDir tmp;
    add_app(tmp.path() / ".local/share/Steam", "appmanifest_1.acf", "1", "Thalcorran: Quorvalen",
            "Q");
    // HOME may be unset, so its old value is kept as an optional and restored only if it existed.
    const char* old_home = std::getenv("HOME");
    const std::optional<std::string> saved_home =
        old_home ? std::optional<std::string>(old_home) : std::nullopt;
    const fs::path saved_cwd = fs::current_path();

    // With HOME set, the single-argument steam_candidates searches under it and returns absolute
    // paths.
    ASSERT_EQ(::setenv("HOME", tmp.path().c_str(), 1), 0);
    EXPECT_EQ(
        natives(steam_candidates("0000000")),
        std::vector<std::string>{(tmp.path() / ".local/share/Steam/steamapps/common/Q").native()});

    // An empty or unset HOME makes the search relative to the working folder, so the candidate
    // comes back as a relative path; the working folder is moved to tmp so that this path reaches
    // the manifest.
    fs::current_path(tmp.path());
    const std::vector<std::string> relative = {".local/share/Steam/steamapps/common/Q"};
    ASSERT_EQ(::setenv("HOME", "", 1), 0);
    EXPECT_EQ(natives(steam_candidates("0000000")), relative);
    ASSERT_EQ(::unsetenv("HOME"), 0);
    EXPECT_EQ(natives(steam_candidates("0000000")), relative);

    fs::current_path(saved_cwd);
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}

}  // namespace
}  // namespace qhv
