/*
 * Exercises the install planner on real temporary folders. Each test lays out files, links and
 * `.qhv` state, then builds a manifest with the helpers below. It runs plan_folder or plan_install
 * and checks the plan's writes, downloads, removals and up-to-date flag, then reads back the hash
 * cache the planner saved. The helpers derive each FileEntry from the content it should have, so a
 * file written with that same content is the one that matches. The expectations pin down ordering:
 * survey findings come before digest mismatches, both in manifest order, and removals follow the
 * previous release's order.
 */
#include "qhv/planner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "manifest_json.hpp"
#include "qhv/base/digest.hpp"
#include "qhv/source.hpp"
#include "qhv/state.hpp"
#include "testkit.hpp"

namespace qhv {
namespace {

namespace fs = std::filesystem;

using testkit::file_text;
using testkit::TempDir;
using testkit::write_file;

// Size is the content's length and the digest its SHA-256; stored_size 0 means "same as size". For
// example, entry("a", "payload", 100) gives size 7 and stored_size 100, while entry("a",
// "payload") gives 7 and 7.
FileEntry entry(std::string path, std::string_view content, std::uint64_t stored_size = 0) {
    return {std::move(path), content.size(), sha256_hex(content), "raw",
            stored_size ? stored_size : content.size()};
}

// Only version and files vary between tests; the other header fields are fixed values shared by
// every test, with a Linux launch target of "game".
Manifest manifest(std::string version, std::vector<FileEntry> files) {
    Manifest m;
    m.format = RELEASE_FORMAT;
    m.product = "p";
    m.version = std::move(version);
    m.channel = "stable-linux";
    m.created_utc = "t";
    m.launch["linux"] = "game";
    m.files = std::move(files);
    return m;
}

// installed.json as the install would leave it.
void write_installed(const fs::path& dir, const Manifest& m) {
    write_file(dir / ".qhv" / "installed.json", testkit::manifest_json(m));
}

// Keeps manifest order, so comparing against it checks the planner's ordering as well as
// membership.
std::vector<std::string> paths(const std::vector<FileEntry>& files) {
    std::vector<std::string> out;
    for (const FileEntry& e : files) out.push_back(e.path);
    return out;
}

// Sorted so the tests can compare against sorted lists without depending on the order the cache's
// entries come back in.
std::vector<std::string> cached_paths(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& [p, e] : load_hash_cache(dir).entries) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
}

// Converts through mtime_ns_from, as the cache's mtimes are compared in these tests, so results
// compare directly with cache entries. A failed stat is reported, but the zeroed struct still
// yields a value.
u128 file_mtime_ns(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Sets access and modification time together; flags 0 means a symbolic link is followed. The
// ASSERT leaves only this helper on failure, not the calling test.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The previous install lists old.pak, which exists, and gone.pak, which does not; only the
// existing one is offered for removal. The cache is saved even with nothing to hash, as an empty
// entries object.
TEST(Planner, EmptyManifestStillHashesSavesAndFindsStaleFiles) {
    TempDir tmp;
    write_file(tmp.path() / "old.pak", "x");
    write_installed(tmp.path(), manifest("1", {entry("old.pak", "x"), entry("gone.pak", "y")}));

    const Installer installer{"", tmp.path(), ReleaseSource{ReleaseSource::Folder{tmp.path()}}};
    // An empty file list with a new version means nothing to write or fetch, yet up_to_date stays
    // false because old.pak must go.
    const Release release{{}, manifest("2", {}), {}};
    auto plan = plan_install(installer, release, false);
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(plan->version, "2");
    EXPECT_TRUE(plan->files_to_write.empty());
    EXPECT_TRUE(plan->downloads.empty());
    EXPECT_EQ(plan->download_bytes, 0u);
    EXPECT_EQ(plan->files_to_remove, std::vector<std::string>{"old.pak"});
    EXPECT_FALSE(plan->up_to_date);
    EXPECT_EQ(file_text(tmp.path() / ".qhv" / "hashcache.json"), R"({"entries":{}})");
}

// Links are followed: link_to_file reads as its target's "hello" and is hashed under the link's
// own name. A link to a folder, a dangling link, a plain folder and a missing path all need
// writing without being hashed. "short" is caught by length alone; "changed" has the right length,
// so only hashing shows it differs, which puts it last.
TEST(Planner, SurveyFollowsLinksAndWritesWhatIsMissingOrWrong) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "outside" / "real", "hello");
    write_file(d / "dir" / "inner", "x");
    fs::create_symlink(d / "outside" / "real", d / "link_to_file");
    fs::create_symlink(d / "dir", d / "link_to_dir");
    fs::create_symlink(d / "nowhere", d / "dangling");
    write_file(d / "short", "hell");
    write_file(d / "good", "hello");
    write_file(d / "changed", "HELLO");
    const Manifest m =
        manifest("1", {entry("link_to_file", "hello"), entry("link_to_dir", "x"),
                       entry("dangling", "x"), entry("missing", "x"), entry("short", "hello"),
                       entry("changed", "hello"), entry("good", "hello"), entry("dir", "x")});

    auto plan = plan_folder(d, m, false);
    ASSERT_TRUE(plan) << error_text(plan.error());
    // Survey findings first, then the digest mismatches.
    EXPECT_EQ(paths(plan->files_to_write),
              (std::vector<std::string>{"link_to_dir", "dangling", "missing", "short", "dir",
                                        "changed"}));
    // Only files that were actually hashed are cached, including the one whose digest failed the
    // comparison.
    EXPECT_EQ(cached_paths(d), (std::vector<std::string>{"changed", "good", "link_to_file"}));
    EXPECT_EQ(load_hash_cache(d).entries.at("changed").sha256, sha256_hex("HELLO"));
}

// A cache entry is used when its size and mtime both equal the file's; any mismatch makes the
// planner hash the file and replace the entry. "same" and "old" are believed and their stored
// digests differ from the manifest's, so both are written. "touched" is one nanosecond off, gets
// rehashed, and matches.
TEST(Planner, CacheIsTrustedOnSizeAndMtimeOnly) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "same", "content");
    write_file(d / "touched", "content");
    write_file(d / "old", "content");
    set_mtime(d / "old", -86400, 0);  // before 1970: mtime_ns 0
    const Manifest m = manifest(
        "1", {entry("same", "content"), entry("touched", "content"), entry("old", "content")});

    HashCache cache;
    // Right size and time but another digest: believed without reading the file.
    cache.entries["same"] = {7, file_mtime_ns(d / "same"), "0000"};
    cache.entries["touched"] = {7, file_mtime_ns(d / "touched") + 1, "0000"};
    // Matches size 7 and the clamped mtime 0, so "1111" is taken on trust.
    cache.entries["old"] = {7, 0, "1111"};
    // An entry for a path the manifest does not list survives a plain plan unchanged, but not the
    // repair below.
    cache.entries["unrelated"] = {1, 1, "kept"};
    ASSERT_TRUE(save_hash_cache(d, cache));

    auto plan = plan_folder(d, m, false);
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(paths(plan->files_to_write), (std::vector<std::string>{"same", "old"}));
    HashCache after = load_hash_cache(d);
    EXPECT_EQ(after.entries.at("same").sha256, "0000");
    EXPECT_EQ(after.entries.at("touched").sha256, sha256_hex("content"));
    EXPECT_TRUE(after.entries.at("touched").mtime_ns == file_mtime_ns(d / "touched"));
    EXPECT_EQ(after.entries.at("unrelated").sha256, "kept");

    // Repair ignores the cache: every present file of the right length is hashed, and the
    // saved cache holds exactly those.
    auto repaired = plan_folder(d, m, true);
    ASSERT_TRUE(repaired) << error_text(repaired.error());
    EXPECT_TRUE(repaired->files_to_write.empty());
    EXPECT_EQ(cached_paths(d), (std::vector<std::string>{"old", "same", "touched"}));
    EXPECT_EQ(load_hash_cache(d).entries.at("same").sha256, sha256_hex("content"));
}

// Large manifests take their metadata queries in parallel; the outcome keeps manifest order.
TEST(Planner, LargeManifestKeepsManifestOrder) {
    TempDir tmp;
    std::vector<FileEntry> files;
    std::vector<std::string> want_write, want_cached;
    // Each of 3000 entries, spread over folders d0 to d6, falls in one of four cases by i % 4:
    // missing, correct, one byte too long, or right length with other bytes. The last kind passes
    // the survey, gets hashed and cached, and is written only after every survey finding.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        const std::string content = "content " + std::to_string(i);
        files.push_back(entry(name, content));
        switch (i % 4) {
            case 0:
                want_write.push_back(name);
                break;  // missing
            case 1:
                write_file(tmp.path() / name, content);
                want_cached.push_back(name);
                break;
            case 2:
                write_file(tmp.path() / name, content + "!");
                want_write.push_back(name);
                break;  // wrong length
            case 3:
                write_file(tmp.path() / name, std::string(content.size(), '?'));
                want_cached.push_back(name);
                break;
        }
    }
    for (int i = 3; i < 3000; i += 4) want_write.push_back(files[i].path);  // digest differs: last
    auto plan = plan_folder(tmp.path(), manifest("1", files), false);
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(paths(plan->files_to_write), want_write);
    std::sort(want_cached.begin(), want_cached.end());
    EXPECT_EQ(cached_paths(tmp.path()), want_cached);
}

// a and b share digest and size, so only a, the first, is downloaded, with a's raw encoding rather
// than b's zstd. download_bytes sums the downloads' stored sizes, 100 + 10 = 110, ignoring b's 50.
// Every path still appears in files_to_write because the folder is empty.
TEST(Planner, SameContentIsDownloadedOnceFirstEntryWins) {
    TempDir tmp;
    FileEntry a = entry("a", "payload", 100);
    FileEntry b = entry("b", "payload", 50);
    b.enc = "zstd";
    const FileEntry c = entry("c", "other", 10);
    auto plan = plan_folder(tmp.path(), manifest("1", {a, b, c}), false);
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(paths(plan->files_to_write), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(paths(plan->downloads), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(plan->downloads[0].enc, "raw");
    EXPECT_EQ(plan->download_bytes, 110u);
}

TEST(Planner, StaleFilesIgnoreCaseAndSkipFoldersAndMissing) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "Data" / "Map.pak", "map");
    write_file(d / "ΟΔΟΣ", "x");
    write_file(d / "old.pak", "old");
    fs::create_directories(d / "now_a_folder");
    write_installed(
        d, manifest("1", {entry("Data/Map.pak", "map"), entry("ΟΔΟΣ", "x"), entry("old.pak", "old"),
                          entry("now_a_folder", "f"), entry("missing.pak", "m")}));

    auto plan =
        plan_folder(d, manifest("2", {entry("data/map.pak", "map"), entry("οδος", "x")}), false);
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(plan->files_to_remove, std::vector<std::string>{"old.pak"});
    EXPECT_TRUE(fs::exists(d / "Data" / "Map.pak"));
}

// Entries in one folder are queried relative to it; the outcome is that of querying each
// full path, whatever the folders turn out to be.
TEST(Planner, SurveyInFoldersFollowsLinksAndMissingFolders) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "real" / "a", "a");
    write_file(d / "real" / "b", "bb");
    write_file(d / "real" / "sub" / "c", "c");
    write_file(d / "file", "f");
    fs::create_symlink(d / "real", d / "linked");
    fs::create_symlink(d / "nowhere", d / "dangling");
    fs::create_symlink("a", d / "real" / "to_a");
    struct Case {
        std::string path, content;
        bool write;
    };
    // Paths through a regular file, a dangling link or a missing folder all need writing. ".",
    // "..", doubled and leading slashes resolve as relative paths inside the folder, and the
    // relative link real/to_a resolves against real. "real/" names a folder and so is written, and
    // a path may repeat. linked/b expects "b" but holds "bb", which its length reveals.
    const Case cases[] = {
        {"real/a", "a", false},        {"real/b", "bb", false},    {"real/to_a", "a", false},
        {"real/sub", "x", true},       {"real/sub/c", "c", false}, {"real/missing", "m", true},
        {"real/a", "a", false},        {"linked/a", "a", false},   {"linked/b", "b", true},
        {"linked/sub/c", "c", false},  {"dangling/a", "a", true},  {"dangling/b", "b", true},
        {"file/a", "a", true},         {"file/b", "b", true},      {"gone/a", "a", true},
        {"gone/b", "b", true},         {"real/./a", "a", false},   {"real//b", "bb", false},
        {"real/sub/../a", "a", false}, {"/real/a", "a", false},    {"real/", "a", true},
        {"real/b", "xx", true},
    };
    std::vector<FileEntry> files;
    std::vector<std::string> want;
    for (const Case& c : cases) {
        files.push_back(entry(c.path, c.content));
        if (c.write) want.push_back(c.path);
    }
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "plan");
        // Removing the state folder keeps the first run's cache from feeding the second, so both
        // modes start without a cache.
        fs::remove_all(d / ".qhv");
        auto plan = plan_folder(d, manifest("1", files), repair);
        ASSERT_TRUE(plan) << error_text(plan.error());
        // "real/b" with other content comes last: its digest differs.
        EXPECT_EQ(paths(plan->files_to_write), want);
    }
}

// A hand-made manifest may list one path twice: both entries share the path's cache entry,
// and the later one's digest is the one kept.
TEST(Planner, RepeatedPathsShareOneCacheEntry) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "a", "one");
    FileEntry other = entry("a", "two");
    other.size = 3;
    const Manifest m = manifest("1", {entry("a", "one"), entry("b", "x"), other});
    // Repair runs first and creates the cache; the plain plan then reads it. Both must list "b"
    // from the survey, then "a" for the third entry's digest, and keep one cache entry holding the
    // file's real digest.
    for (const bool repair : {true, false}) {
        SCOPED_TRACE(repair ? "repair" : "plan");
        auto plan = plan_folder(d, m, repair);
        ASSERT_TRUE(plan) << error_text(plan.error());
        EXPECT_EQ(paths(plan->files_to_write), (std::vector<std::string>{"b", "a"}));
        EXPECT_EQ(cached_paths(d), std::vector<std::string>{"a"});
        EXPECT_EQ(load_hash_cache(d).entries.at("a").sha256, sha256_hex("one"));
    }
}

// The cache is kept per manifest entry where it can be; entries of other paths, and entries
// whose size or digest differ from the manifest's, are saved again as they were read.
TEST(Planner, CacheEntriesNotRehashedAreSavedAsTheyWere) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "same", "same");
    write_file(d / "moved", "moved");
    const Manifest m =
        manifest("1", {entry("same", "same"), entry("missing", "abc"), entry("moved", "moved")});
    HashCache cache;
    cache.entries["same"] = {4, file_mtime_ns(d / "same"), sha256_hex("same")};
    // The file is absent, so this entry is never consulted and even a digest that is not one is
    // saved back unchanged.
    cache.entries["missing"] = {5, 7, "not a digest"};
    // Right size but mtime one nanosecond off, so the file is rehashed; the expectation is updated
    // below to its real time and digest.
    cache.entries["moved"] = {5, file_mtime_ns(d / "moved") + 1, "zz"};
    // A path outside the manifest whose mtime needs more than 64 bits, checking that the full u128
    // survives the save and reload.
    cache.entries["elsewhere/x"] = {1, u128{1} << 100, "kept"};
    ASSERT_TRUE(save_hash_cache(d, cache));

    auto plan = plan_folder(d, m, false);
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(paths(plan->files_to_write), std::vector<std::string>{"missing"});
    cache.entries["moved"] = {5, file_mtime_ns(d / "moved"), sha256_hex("moved")};
    const HashCache after = load_hash_cache(d);
    ASSERT_EQ(after.entries.size(), cache.entries.size());
    for (const auto& [path, e] : cache.entries) {
        SCOPED_TRACE(path);
        const CacheEntry& got = after.entries.at(path);
        EXPECT_EQ(got.size, e.size);
        EXPECT_TRUE(got.mtime_ns == e.mtime_ns);
        EXPECT_EQ(got.sha256, e.sha256);
    }
}

// installed.json of a large release is read entry by entry through a window of the file;
// the plan sees exactly what read_installed sees, whatever the document's layout or faults.
TEST(Planner, LargeInstalledManifestAgreesWithReadInstalled) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "a", "a");
    write_file(d / "old.pak", "old");
    const Manifest now = manifest("1", {entry("a", "a")});

    // A well-formed digest of 64 lowercase hex letters; the fill files it describes are never on
    // disk.
    const std::string sha(64, 'c');
    // Builds one entry as a JSON object; extra is spliced in before the closing brace to add
    // fields the reader has to skip.
    const auto file = [&](std::string_view path, std::string_view extra = "") {
        return "{\"path\":\"" + std::string(path) + "\",\"size\":1,\"sha256\":\"" + sha +
               "\",\"enc\":\"raw\",\"stored_size\":1" + std::string(extra) + "}";
    };
    // "a", then 6,000 files that are not there (about 700 KB), then "old.pak" when asked.
    const auto list = [&](bool old, const std::function<std::string(int)>& nth) {
        std::string out = file("a");
        for (int i = 0; i < 6000; ++i) out += "," + nth(i);
        return out + (old ? "," + file("old.pak") : "");
    };
    const auto fill = [&](int i) { return file("fill/" + std::to_string(i) + ".pak"); };
    const std::string head =
        R"("product":"p","version":"1","channel":"c","created_utc":"t","total_size":0)";
    const auto doc = [&](const std::string& files, std::string_view launch = "game") {
        return "{\"format\":1," + head + ",\"launch\":{\"linux\":\"" + std::string(launch) +
               "\"},\"files\":[" + files + "]}";
    };
    const std::string compact = doc(list(true, fill));
    std::string spread = compact;
    // Replaces each comma with a comma, a newline and two spaces; moving on by four passes the
    // inserted text, so the loop ends.
    for (std::size_t at = 0; (at = spread.find(',', at)) != std::string::npos; at += 4)
        spread.replace(at, 1, ",\n  ");
    struct Case {
        std::string name, doc;
        bool valid, lists_old;
    };
    // In "bad digest deep inside", the replace at offset 37 lands inside the 64-letter digest and
    // makes one letter upper case. Both format cases put format after the 6,000 entries, so a
    // wrong format is seen only once they have been read.
    const Case cases[] = {
        {"compact", compact, true, true},
        {"spread over lines", spread, true, true},
        {"nothing stale", doc(list(false, fill)), true, false},
        {"entries as arrays",
         doc(list(true,
                  [&](int i) {
                      return "[\"fill/" + std::to_string(i) + ".pak\",1,\"" + sha + "\",\"raw\",1]";
                  })),
         true, true},
        {"an entry longer than the look-ahead",
         doc(list(true,
                  [&](int i) {
                      return i == 3000
                                 ? file("x", ",\"note\":\"" + std::string(100'000, 'n') + "\"")
                                 : fill(i);
                  })),
         true, true},
        {"case twins far apart", doc(list(true, fill) + "," + file("FILL/5.PAK")), false, true},
        {"twin of a path still listed", doc(list(true, fill) + "," + file("A")), false, true},
        {"bad digest deep inside",
         doc(list(true,
                  [&](int i) { return i == 4000 ? file("x").replace(37, 1, "C") : fill(i); })),
         false, true},
        {"format after the files",
         "{\"files\":[" + list(true, fill) + "]," + head + ",\"format\":2}", false, true},
        {"format after the files, right",
         "{\"files\":[" + list(true, fill) + "]," + head + ",\"format\":1}", true, true},
        {"unsafe launch", doc(list(true, fill), "../game"), false, true},
        {"cut off", compact.substr(0, compact.size() - 100), false, true},
        {"long white space, then more", compact + std::string(300'000, '\n') + "}", false, true},
    };
    // A refused installed.json does not fail the plan: it gives no removals and up_to_date false.
    // An accepted one lists old.pak when it names it, and counts as up to date only without it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(d / ".qhv" / "installed.json", c.doc);
        ASSERT_EQ(read_installed(d).has_value(), c.valid);
        auto plan = plan_folder(d, now, false);
        ASSERT_TRUE(plan) << error_text(plan.error());
        EXPECT_EQ(plan->files_to_remove, c.valid && c.lists_old
                                             ? std::vector<std::string>{"old.pak"}
                                             : std::vector<std::string>{});
        EXPECT_EQ(plan->up_to_date, c.valid && !c.lists_old);
    }
}

// The previous release's entries are matched against the new manifest whatever their order,
// and its duplicate test is the one read_installed makes.
TEST(Planner, PreviousReleaseInAnyOrder) {
    TempDir tmp;
    const fs::path d = tmp.path();
    // Each file holds its own name, matching entry(n, n); "c" and "C" are separate files here.
    for (const char* name : {"a", "b", "c", "C", "x", "y"}) write_file(d / name, name);
    const auto files = [](std::initializer_list<const char*> names) {
        std::vector<FileEntry> out;
        for (const char* n : names) out.push_back(entry(n, n));
        return out;
    };
    struct Case {
        std::string name;
        std::vector<FileEntry> now, before;
        std::vector<std::string> remove;  // none when installed.json is refused
        bool valid;
    };
    // Removals keep the previous release's order (x, b, y) and skip absent paths such as z. "C" is
    // removed because no new path matches it ignoring case, while "A" matches "a". Twins within
    // the new manifest are allowed; twins within installed.json get it refused, and then nothing
    // is removed.
    const Case cases[] = {
        {"same order", files({"a", "b", "c"}), files({"a", "b", "c"}), {}, true},
        {"reversed", files({"a", "b", "c"}), files({"c", "b", "a"}), {}, true},
        {"others between",
         files({"a", "c"}),
         files({"x", "a", "b", "c", "y", "z"}),
         {"x", "b", "y"},
         true},
        {"fewer", files({"a", "b", "c"}), files({"b"}), {}, true},
        {"letter case only", files({"a", "b"}), files({"A", "b", "C"}), {"C"}, true},
        {"one path twice", files({"a", "b"}), files({"a", "b", "a"}), {}, false},
        {"twins ignoring case", files({"a"}), files({"x", "X"}), {}, false},
        {"twin of a matched path", files({"a", "b"}), files({"a", "B", "b"}), {}, false},
        {"new manifest with twins, one before", files({"A", "a"}), files({"a"}), {}, true},
        {"new manifest with twins, both before", files({"A", "a"}), files({"A", "a"}), {}, false},
        {"empty before", files({"a"}), files({}), {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_installed(d, manifest("1", c.before));
        ASSERT_EQ(read_installed(d).has_value(), c.valid);
        auto plan = plan_folder(d, manifest("1", c.now), false);
        ASSERT_TRUE(plan) << error_text(plan.error());
        EXPECT_EQ(plan->files_to_remove, c.remove);
    }
}

// A repair saves what it hashed, whether or not the cache's text grows beyond what is kept
// in memory while the files are hashed (long paths make it several megabytes here).
TEST(Planner, RepairOfManyLongPathsSavesEveryDigest) {
    TempDir tmp;
    const fs::path d = tmp.path();
    std::string folder;
    // Eight folder names of 240 letters each plus a file name of over 200 letters make every path
    // longer than 2,100 bytes. About 1,980 cache entries then come to more than 4 MiB.
    for (char c = 'a'; c < 'i'; ++c) folder += std::string(240, c) + "/";
    std::vector<FileEntry> files;
    std::vector<std::string> wrong_length, other_digest;  // written: first these, then those
    for (int i = 0; i < 2200; ++i) {
        const std::string path = folder + std::string(200, 'f') + std::to_string(i);
        const std::string content = "content " + std::to_string(i);
        write_file(d / path, content);
        files.push_back(entry(path, content));
        // When i % 10 == 3, the manifest size is one byte more than the file's, so the survey
        // catches it and it is never hashed. Of the rest, i % 7 == 5 gets a foreign digest, found
        // only after hashing.
        if (i % 10 == 3) {
            files.back().size += 1;
            wrong_length.push_back(path);
        } else if (i % 7 == 5) {
            files.back().sha256 = sha256_hex("other");
            other_digest.push_back(path);
        }
    }
    std::vector<std::string> want_write = wrong_length;
    want_write.insert(want_write.end(), other_digest.begin(), other_digest.end());
    auto plan = plan_folder(d, manifest("1", files), true);
    ASSERT_TRUE(plan) << error_text(plan.error());
    EXPECT_EQ(paths(plan->files_to_write), want_write);
    const HashCache saved = load_hash_cache(d);
    // 2200 files less the 220 of wrong length leaves 1980 cached entries.
    EXPECT_EQ(saved.entries.size(), files.size() - files.size() / 10);
    for (std::size_t i = 0; i < files.size(); i += 97) {
        SCOPED_TRACE(i);
        const auto it = saved.entries.find(files[i].path);
        ASSERT_EQ(it == saved.entries.end(), i % 10 == 3);
        if (i % 10 == 3) continue;
        EXPECT_EQ(it->second.sha256, sha256_hex("content " + std::to_string(i)));
        EXPECT_TRUE(it->second.mtime_ns == file_mtime_ns(d / files[i].path));
    }
    EXPECT_GT(fs::file_size(d / ".qhv" / "hashcache.json"), 4u << 20);
}

// up_to_date needs all four of these: an installed.json, the same version as the new manifest,
// every file matching, and nothing to remove. Each failing case breaks exactly one.
TEST(Planner, UpToDateTruthTable) {
    struct Case {
        std::string name;
        bool installed;
        std::string installed_version;
        bool file_differs;
        bool stale_file;
        bool want;
    };
    const Case cases[] = {
        {"all current", true, "1", false, false, true},
        {"nothing installed", false, "", false, false, false},
        {"other version", true, "0.9", false, false, false},
        {"a file differs", true, "1", true, false, false},
        {"a file to remove", true, "1", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so no installed.json or cache carries over between cases.
        TempDir tmp;
        write_file(tmp.path() / "a", c.file_differs ? "A" : "a");
        std::vector<FileEntry> previous{entry("a", "a")};
        if (c.stale_file) {
            write_file(tmp.path() / "stale", "s");
            previous.push_back(entry("stale", "s"));
        }
        if (c.installed) write_installed(tmp.path(), manifest(c.installed_version, previous));
        auto plan = plan_folder(tmp.path(), manifest("1", {entry("a", "a")}), false);
        ASSERT_TRUE(plan) << error_text(plan.error());
        EXPECT_EQ(plan->up_to_date, c.want);
    }
}

// Reading /proc/self/mem at offset 0 fails (EIO) even for root, while stat calls it a
// regular file of length 0: a file that cannot be read, whoever runs the tests.
TEST(Planner, UnreadableFileFailsNamingTheFirstInManifestOrder) {
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "plan");
        TempDir tmp;
        const fs::path d = tmp.path();
        std::vector<FileEntry> files;
        for (int i = 0; i < 40; ++i) {
            const std::string name = "dir/f" + std::to_string(i);
            write_file(d / name, name);
            files.push_back(entry(name, name));
            // Two unreadable entries follow f3 and f30; the error must name bad3, the earlier in
            // manifest order.
            if (i == 3 || i == 30) {
                const std::string bad = "dir/bad" + std::to_string(i);
                fs::create_symlink("/proc/self/mem", d / bad);
                // Empty content gives size 0, which agrees with stat's length, so the survey
                // passes the entry on to be read and hashed.
                files.push_back(entry(bad, ""));
            }
        }
        auto plan = plan_folder(d, manifest("1", files), repair);
        ASSERT_FALSE(plan);
        EXPECT_EQ(error_text(plan.error()), "file error at " + (d / "dir" / "bad3").string() +
                                                ": Input/output error (os error 5)");
        EXPECT_FALSE(fs::exists(d / ".qhv"));  // cache left unsaved
    }
}

// A regular file named .qhv blocks creating the state folder, so saving the cache fails with
// EEXIST and the whole plan fails, even though "a" matches.
TEST(Planner, StateFolderAsFileFailsTheSave) {
    TempDir tmp;
    write_file(tmp.path() / ".qhv", "x");
    write_file(tmp.path() / "a", "a");
    auto plan = plan_folder(tmp.path(), manifest("1", {entry("a", "a")}), false);
    ASSERT_FALSE(plan);
    EXPECT_EQ(error_text(plan.error()),
              "file error at " + (tmp.path() / ".qhv").string() + ": File exists (os error 17)");
}

}  // namespace
}  // namespace qhv
