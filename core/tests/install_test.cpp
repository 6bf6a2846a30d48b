/*
 * Exercises install_release end to end: a plan of files to write and remove is applied from either
 * a local release folder or a loopback HTTP host. Each test checks the resulting install tree, the
 * hash cache, the recorded manifest and the exact sequence of progress reports. plan_of builds
 * plans with downloads deduplicated by digest, Recorder captures every report, show flattens one
 * into comparable text, and expect_download_reports checks the download phase's invariants. Gate
 * holds concurrent request handlers until enough arrive, so the download limit and the
 * cancellation of downloads in flight become observable.
 */
#include "qhv/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "payload_fixture.hpp"
#include "qhv/state.hpp"

namespace qhv {
namespace {

using namespace qhv::test;

// Downloads keep only the first entry for each sha256, and download_bytes sums only their
// stored_size, while files_to_write keeps every entry; e.g. the first test's five files, two of
// which share content, give four downloads.
InstallPlan plan_of(const std::string& version, std::vector<FileEntry> to_write,
                    std::vector<std::string> to_remove = {}) {
    InstallPlan p;
    p.version = version;
    std::set<std::string> seen;
    for (const auto& f : to_write)
        if (seen.insert(f.sha256).second) {
            p.downloads.push_back(f);
            p.download_bytes += f.stored_size;
        }
    p.files_to_write = std::move(to_write);
    p.files_to_remove = std::move(to_remove);
    return p;
}

struct Recorder {
    std::vector<InstallProgress> seen;
    // The lambda captures this, so a copy of reporter still appends to the Recorder it was made
    // in.
    Reporter reporter = [this](const InstallProgress& p) { seen.push_back(p); };
};

// Joins the phase and the four counters with commas, so a whole report compares as one string and
// a mismatch prints every field.
std::string show(const InstallProgress& p) {
    return p.phase + "," + std::to_string(p.done_bytes) + "," + std::to_string(p.total_bytes) +
           "," + std::to_string(p.files_done) + "," + std::to_string(p.files_total);
}

// Every path under root, relative, sorted; folders end in "/".
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // A missing root yields an empty list instead of letting the directory iterator fail.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// The download reports of one successful install: counters never go back, bytes stay
// within the total, each finished payload is reported once, and the phase ends complete.
void expect_download_reports(const std::vector<InstallProgress>& seen, std::uint64_t total,
                             std::size_t d) {
    ASSERT_FALSE(seen.empty());
    // The first report announces the whole job before any bytes move: zero done, the full byte
    // total and d payloads.
    EXPECT_EQ(show(seen.front()), show({"download", 0, total, 0, d}));
    std::size_t raised = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto& prev = seen[i - 1];
        const auto& p = seen[i];
        ASSERT_EQ(p.phase, "download");
        EXPECT_LE(p.done_bytes, total);
        EXPECT_GE(p.done_bytes, prev.done_bytes);
        // files_done may rise by at most one between reports, so each finished payload gets its
        // own report; summing the rises in raised and comparing with d catches a skipped or double
        // count.
        EXPECT_LE(p.files_done - prev.files_done, 1u);
        EXPECT_GE(p.files_done, prev.files_done);
        raised += p.files_done - prev.files_done;
        EXPECT_EQ(p.total_bytes, total);
        EXPECT_EQ(p.files_total, d);
    }
    EXPECT_EQ(raised, d);
    EXPECT_EQ(show(seen.back()), show({"download", total, total, d, d}));
}

TEST(InstallRelease, AppliesAReleaseFromAFolderOrAHost) {
    // The same release, plan and checks run once with a folder source and once with a LoopbackHost
    // serving that same folder.
    for (const bool over_http : {false, true}) {
        SCOPED_TRACE(over_http ? "http" : "folder");
        TempDir rel, dir;
        // a.map and b.map share this content and so one digest; big.pak spans more than three
        // FOLDER_COPY_CHUNKs, and empty is a zero-length payload.
        const std::string shared = pattern(100000, 9);
        std::vector<FileEntry> files = {
            put_blob(rel.path(), "readme.txt", "hello\n"),
            put_blob(rel.path(), "data/big.pak", pattern(3 * FOLDER_COPY_CHUNK + 5, 10), "zstd"),
            put_blob(rel.path(), "data/maps/a.map", shared, "zstd"),
            put_blob(rel.path(), "data/maps/b.map", shared, "zstd"),  // same payload
            put_blob(rel.path(), "empty", ""),
        };
        const Release release = make_release("1.2.0", files);
        // old.txt must be removed and a.map overwritten; vanished.txt does not exist, yet the
        // install succeeds, so removing an absent path is not an error.
        write_file(dir / "old.txt", "stale");
        write_file(dir / "data/maps/a.map", "previous content");
        // became-a-folder is listed for removal but is a directory, and the expected tree below
        // still contains it.
        fs::create_directories(dir / "became-a-folder");
        const InstallPlan plan =
            plan_of("1.2.0", files, {"old.txt", "vanished.txt", "became-a-folder"});
        ASSERT_EQ(plan.downloads.size(), 4u);

        std::optional<LoopbackHost> host;
        Installer inst = folder_installer(dir.path(), rel.path());
        if (over_http) {
            host.emplace(rel.path());
            // Reassigning inst switches to the HTTP source; host lives in the loop body, so it
            // outlasts every use of inst.
            inst = host->installer(dir.path());
        }
        Recorder rec;
        auto r = install_release(inst, release, plan, rec.reporter);
        ASSERT_TRUE(r) << error_text(r.error());
        if (host) {
            // One request per distinct payload: four, not five, because the two maps share one
            // download.
            EXPECT_EQ(host->requests(), 4);
        }

        for (const auto& f : files) {
            SCOPED_TRACE(f.path);
            const fs::path p = join_rel_path(dir.path(), f.path);
            EXPECT_EQ(sha256_hex(file_text(p)), f.sha256);
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            // The umask can only be read by setting it, so the old mask is restored at once; with
            // umask 022 the expected mode is 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
            const HashCache cache = load_hash_cache(dir.path());
            ASSERT_TRUE(cache.entries.contains(f.path));
            EXPECT_EQ(cache.entries.at(f.path).sha256, f.sha256);
            EXPECT_EQ(cache.entries.at(f.path).size, f.size);
            // The cached mtime must equal the file's actual mtime after install, down to the
            // nanosecond.
            EXPECT_EQ(cache.entries.at(f.path).mtime_ns,
                      mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
        }
        // After success old.txt is gone and .qhv holds only the hash cache and installed.json: no
        // staging folder and no .qhv-tmp files remain.
        EXPECT_EQ(tree(dir.path()),
                  (std::vector<std::string>{".qhv/", ".qhv/hashcache.json", ".qhv/installed.json",
                                            "became-a-folder/", "data/", "data/big.pak",
                                            "data/maps/", "data/maps/a.map", "data/maps/b.map",
                                            "empty", "readme.txt"}));
        // The recorded manifest is byte for byte the release's manifest_bytes.
        EXPECT_EQ(file_text(dir / ".qhv/installed.json"), release.manifest_bytes);
        EXPECT_EQ(load_hash_cache(dir.path()).entries.size(), files.size());

        const std::uint64_t total = plan.download_bytes;
        const std::size_t w = files.size();
        // The tail is one install report per written file plus a final done; everything before it
        // must be download reports, w counting five files against four downloads.
        ASSERT_GE(rec.seen.size(), w + 1);
        const std::vector<InstallProgress> downloads(rec.seen.begin(),
                                                     rec.seen.end() - static_cast<long>(w + 1));
        expect_download_reports(downloads, total, 4);
        for (std::size_t i = 0; i < w; ++i)
            EXPECT_EQ(show(rec.seen[downloads.size() + i]),
                      show({"install", total, total, i + 1, w}));
        EXPECT_EQ(show(rec.seen.back()), show({"done", total, total, w, w}));
    }
}

TEST(InstallRelease, NothingToDoStillRecordsTheRelease) {
    TempDir parent;
    // Neither the install folder nor the source folder "nothing" exists; the install still creates
    // the folder and its .qhv records.
    const fs::path dir = parent / "not/yet/there";
    const Release release = make_release("2.0", {});
    Recorder rec;
    ASSERT_TRUE(install_release(folder_installer(dir, parent / "nothing"), release,
                                plan_of("2.0", {}), rec.reporter));
    // With no files there are no install reports, only the opening download report and done.
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(show(rec.seen[0]), "download,0,0,0,0");
    EXPECT_EQ(show(rec.seen[1]), "done,0,0,0,0");
    EXPECT_EQ(tree(dir),
              (std::vector<std::string>{".qhv/", ".qhv/hashcache.json", ".qhv/installed.json"}));
    EXPECT_EQ(file_text(dir / ".qhv/installed.json"), release.manifest_bytes);
}

TEST(InstallRelease, StagedPayloadsAreNotFetchedAgain) {
    TempDir rel, dir;
    const std::string content = pattern(70000, 11);
    const FileEntry e = put_blob(rel.path(), "x/y.bin", content, "zstd");
    // The staged file sits under its digest with the full content, so the host must get no request
    // at all.
    write_file(dir / ".qhv/staging" / e.sha256, content);
    LoopbackHost host(rel.path());
    Recorder rec;
    ASSERT_TRUE(install_release(host.installer(dir.path()), make_release("3", {e}),
                                plan_of("3", {e}), rec.reporter));
    EXPECT_EQ(host.requests(), 0);
    EXPECT_EQ(file_text(dir / "x/y.bin"), content);
    const std::uint64_t t = e.stored_size;
    std::vector<std::string> got;
    for (const auto& p : rec.seen) got.push_back(show(p));
    // Even with nothing fetched, the bytes jump to t in one report and the file is counted in the
    // next, before install and done.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "download,0," + std::to_string(t) + ",0,1",
                       "download," + std::to_string(t) + "," + std::to_string(t) + ",0,1",
                       "download," + std::to_string(t) + "," + std::to_string(t) + ",1,1",
                       "install," + std::to_string(t) + "," + std::to_string(t) + ",1,1",
                       "done," + std::to_string(t) + "," + std::to_string(t) + ",1,1"}));
}

TEST(InstallRelease, TargetThatIsAFolderFailsAndLeavesNoTemporary) {
    TempDir rel, dir;
    const FileEntry e = put_blob(rel.path(), "data/thing", "content");
    // The target path is a non-empty directory, so writing the file there fails with EISDIR naming
    // the target.
    fs::create_directories(dir / "data/thing/inside");
    Recorder rec;
    auto r = install_release(folder_installer(dir.path(), rel.path()), make_release("4", {e}),
                             plan_of("4", {e}), rec.reporter);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()),
              "file error at " + (dir / "data/thing").string() + ": Is a directory (os error 21)");
    // The temporary is .<name>.qhv-tmp beside the target; neither it nor installed.json may remain
    // after the failure.
    EXPECT_FALSE(fs::exists(dir / "data/.thing.qhv-tmp"));
    EXPECT_FALSE(fs::exists(dir / ".qhv/installed.json"));
    EXPECT_TRUE(fs::exists(dir / ".qhv/staging" / e.sha256));  // kept for the next attempt

    // Once the folder is out of the way the next install needs nothing from the source.
    fs::remove_all(dir / "data/thing");
    // Deleting the source blobs proves the retry is served from the kept staging file alone.
    fs::remove_all(rel.path() / "blobs");
    ASSERT_TRUE(install_release(folder_installer(dir.path(), rel.path()), make_release("4", {e}),
                                plan_of("4", {e}), rec.reporter));
    EXPECT_EQ(file_text(dir / "data/thing"), "content");
}

TEST(InstallRelease, VanishedStagedPayloadFailsNamingTheTemporary) {
    TempDir rel, dir;
    const FileEntry e = put_blob(rel.path(), "a/b", "bee");
    const fs::path staged = dir / ".qhv/staging" / e.sha256;
    // The last download report comes after the payload is staged and before its copy.
    Reporter vanish = [&](const InstallProgress& p) {
        if (p.phase == "download" && p.files_done == 1) fs::remove(staged);
    };
    auto r = install_release(folder_installer(dir.path(), rel.path()), make_release("5", {e}),
                             plan_of("5", {e}), vanish);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "file error at " + (dir / "a/.b.qhv-tmp").string() +
                                         ": No such file or directory (os error 2)");
    // The failed copy must not leave the target file behind.
    EXPECT_FALSE(fs::exists(dir / "a/b"));
}

// Holds every request until `want` of them are in flight at once (or a bound passes), then
// lets them all go; records the most ever in flight.
struct Gate {
    // Guards active, most and open, and is the mutex cv waits on.
    std::mutex mu;
    std::condition_variable cv;
    // active is requests inside enter now, most the peak ever seen, want the count that opens the
    // gate.
    int active = 0, most = 0, want;
    bool open = false;
    explicit Gate(int w) : want(w) {}
    void enter() {
        std::unique_lock lock(mu);
        // The peak is taken before waiting, so it counts requests held together inside the hook at
        // one moment.
        most = std::max(most, ++active);
        // open is latched: once set it never resets, so requests after the first full batch pass
        // straight through.
        if (active >= want) open = true;
        cv.notify_all();
        // The 20-second bound lets a test fail on most instead of hanging when fewer than want
        // ever arrive together.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    void leave() {
        std::lock_guard lock(mu);
        --active;
    }
};

TEST(InstallRelease, KeepsAtMostSixDownloadsInFlight) {
    TempDir rel, dir;
    std::vector<FileEntry> files;
    for (int i = 0; i < 9; ++i)
        files.push_back(put_blob(rel.path(), "f" + std::to_string(i), pattern(1000, 20 + i)));
    // If the installer ran more than six at once, most would exceed 6; with fewer, the gate never
    // opens, every request waits out the bound and most stays below 6.
    Gate gate(6);
    LoopbackHost host(rel.path(), [&](const httplib::Request&, httplib::Response&) {
        gate.enter();
        gate.leave();
        // Returning false lets the host serve the real blob from the folder.
        return false;
    });
    Recorder rec;
    auto r = install_release(host.installer(dir.path()), make_release("6", files),
                             plan_of("6", files), rec.reporter);
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(gate.most, 6);
    EXPECT_EQ(host.requests(), 9);
}

TEST(InstallRelease, FirstFailureStopsTheDownloadsInFlight) {
    TempDir rel, dir;
    std::vector<FileEntry> files;
    // Five payloads whose bodies trickle forever, then one the host does not have.
    for (int i = 0; i < 5; ++i)
        files.push_back(FileEntry{"slow" + std::to_string(i), 1 << 30,
                                  sha256_hex(std::to_string(i)), "raw", 1 << 30});
    files.push_back(FileEntry{"missing", 1, sha256_hex("m"), "raw", 1});
    Gate gate(6);
    // The hook is built before host exists, so it reaches the host through self, set once
    // construction is done and before any request.
    LoopbackHost* self = nullptr;
    LoopbackHost host(rel.path(), [&](const httplib::Request& req, httplib::Response& res) {
        gate.enter();  // all six requests are in flight before any answer
        gate.leave();
        if (req.path == "/" + blob_path(files.back())) {
            res.status = 500;
            return true;
        }
        res.set_chunked_content_provider(
            "application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Streaming stops when the server is shutting down, so destroying the host at the
                // end does not wait on these endless bodies.
                return !self->stopping() && sink.write("x", 1);
            });
        return true;
    });
    self = &host;
    Recorder rec;
    auto r = install_release(host.installer(dir.path()), make_release("7", files),
                             plan_of("7", files), rec.reporter);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "network or storage error: " + blob_path(files.back()) +
                                         ": HTTP 500 Internal Server Error");
    // No payload finished, so every report is a download report with zero files done.
    for (const auto& p : rec.seen) {
        EXPECT_EQ(p.phase, "download");
        EXPECT_EQ(p.files_done, 0u);
    }
    // Each payload left its partial .part; nothing outside .qhv was touched.
    std::vector<std::string> expected = {".qhv/", ".qhv/staging/"};
    // The list includes a .part for the payload answered with 500, so every payload has one.
    for (const auto& f : files) expected.push_back(".qhv/staging/" + f.sha256 + ".part");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(dir.path()), expected);
}

}  // namespace
}  // namespace qhv
