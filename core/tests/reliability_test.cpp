// Real faults during an install: a killed process, a full disk, a host or payload that
// misbehaves. Nothing verified is lost, no failure reports success, and the install that
// follows the fault's removal completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "payload_fixture.hpp"
#include "qhv/install.hpp"
#include "qhv/planner.hpp"
#include "qhv/state.hpp"

namespace qhv {
namespace {

using namespace qhv::test;

// Plans afresh and installs, as the install command does.
Status plan_and_install(const Installer& inst, const Release& release,
                        std::vector<InstallProgress>* seen = nullptr) {
    auto plan = plan_install(inst, release, false);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return install_release(inst, release, *plan, [&](const InstallProgress& p) {
        if (seen) seen->push_back(p);
    });
}

// The install folder holds exactly the release's files, no temporary copy and nothing
// else (folders emptied by the removal of stale files stay); its state folder holds the
// two state files only.
void expect_exactly(const fs::path& dir, const Release& release) {
    std::set<std::string> want;
    for (const auto& f : release.manifest.files) {
        want.insert(f.path);
        // Checks each file's content hash against the manifest while collecting the wanted paths;
        // << f.path names the file that failed.
        EXPECT_EQ(sha256_hex(file_text(join_rel_path(dir, f.path))), f.sha256) << f.path;
    }
    std::set<std::string> have;
    // Collects every non-directory entry as a path relative to dir with forward slashes, matching
    // the manifest's path form.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        // The state folder is neither descended into nor listed here; its contents are checked
        // separately below.
        if (it->path() == dir / ".qhv") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) have.insert(fs::relative(it->path(), dir).generic_string());
    }
    EXPECT_EQ(have, want);
    EXPECT_FALSE(fs::exists(dir / ".qhv/staging"));
    // No temporary of an interrupted state-file write outlives a successful install.
    std::set<std::string> state;
    // Lists only the direct entries of the state folder, which must be exactly the two state
    // files.
    for (const auto& e : fs::directory_iterator(dir / ".qhv"))
        state.insert(e.path().filename().string());
    EXPECT_EQ(state, (std::set<std::string>{"hashcache.json", "installed.json"}));
    const auto installed = read_installed(dir);
    // ASSERT, because installed is dereferenced on the next line.
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->version, release.manifest.version);
}

// Gives nullopt whenever read_installed yields no value, which the tests read as no release named.
std::optional<std::string> installed_version(const fs::path& dir) {
    auto m = read_installed(dir);
    if (!m) return std::nullopt;
    return m->version;
}

struct TwoReleases {
    Release old_release, new_release;
};

// Two releases sharing some files, stored under root; the new one is a few tens of MiB.
TwoReleases two_releases(const fs::path& root) {
    std::vector<FileEntry> old_files, new_files;
    // The six common entries go into both lists, so the upgrade keeps them. The four old/ files
    // become stale in 2.0, and changed.pak gets a different second argument and encoding.
    for (int i = 0; i < 6; ++i) {
        const std::string p = "common/c" + std::to_string(i) + ".dat";
        auto e = put_blob(root, p, pattern(50000 + 1000 * i, 100 + i), i % 2 ? "zstd" : "raw");
        old_files.push_back(e);
        new_files.push_back(e);
    }
    for (int i = 0; i < 4; ++i)
        old_files.push_back(
            put_blob(root, "old/o" + std::to_string(i) + ".dat", pattern(20000, 200 + i)));
    old_files.push_back(put_blob(root, "data/changed.pak", pattern(300000, 300)));
    new_files.push_back(put_blob(root, "data/changed.pak", pattern(300000, 301), "zstd"));
    for (int i = 0; i < 24; ++i) {
        // Indices 0, 5, 10, 15 and 20 get 6 MiB each (30 MiB in all). The rest are 200000 + 7000*i
        // bytes, so i = 1 gives 207000. Indices divisible by 3 stay raw and the others use zstd.
        const std::size_t size = (i % 5 == 0) ? (6u << 20) : (200000u + 7000u * i);
        new_files.push_back(put_blob(root, "data/n" + std::to_string(i) + ".bin",
                                     pattern(size, 400 + i), i % 3 ? "zstd" : "raw"));
    }
    return {make_release("1.0", old_files), make_release("2.0", new_files)};
}

TEST(Reliability, KilledInstallsNeverNameTheNewReleaseAndRecover) {
    TempDir rel;
    const auto [v1, v2] = two_releases(rel.path());

    // How long one whole install takes here, to spread the kills over it.
    std::chrono::microseconds whole{};
    {
        // Times one whole 1.0 to 2.0 upgrade in a throwaway folder, so the kill delays below cover
        // the entire length of an install.
        TempDir probe;
        const auto inst = folder_installer(probe.path(), rel.path());
        ASSERT_TRUE(plan_and_install(inst, v1));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(plan_and_install(inst, v2));
        whole = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - t0);
    }

    // The fixed seed repeats the same kill times on every run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const auto inst = folder_installer(dir.path(), rel.path());
        // Each round starts from a completed 1.0 install.
        ASSERT_TRUE(plan_and_install(inst, v1));

        // Kill a child mid-install, several times over the same folder.
        for (int kill_no = 0; kill_no < 3; ++kill_no) {
            const auto delay = std::chrono::microseconds(
                std::uniform_int_distribution<long>(0, whole.count())(rng));
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // _exit ends the child without atexit handlers or static destructors, so its copy of
            // the test process tears nothing down. Exit status 0 means the install succeeded.
            if (pid == 0) _exit(plan_and_install(inst, v2) ? 0 : 1);
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ASSERT_TRUE(finished || WIFSIGNALED(status)) << "child failed on its own";
            // The new release is named only once all of it is in place.
            const auto named = installed_version(dir.path());
            // After any kill point, some release must be named. If it is 2.0, every 2.0 file must
            // already hash correctly.
            ASSERT_TRUE(named);
            if (*named == "2.0") {
                for (const auto& f : v2.manifest.files)
                    EXPECT_EQ(sha256_hex(file_text(join_rel_path(dir.path(), f.path))), f.sha256);
            } else {
                EXPECT_EQ(*named, "1.0");
            }
        }
        std::vector<InstallProgress> seen;
        // After three kills in the same folder, an uninterrupted run must reach "done" and leave
        // exactly 2.0.
        ASSERT_TRUE(plan_and_install(inst, v2, &seen));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().phase, "done");
        expect_exactly(dir.path(), v2);
    }
}

// A tmpfs of its own, so that the disk really fills up; needs the right to mount.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at, const char* size) : at_(at) {
        fs::create_directories(at_);
        // Mounting tmpfs needs mount rights. On failure, why_ keeps strerror(errno) so the test
        // can skip with the reason.
        mounted_ =
            ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // MNT_DETACH detaches the mount even if something inside is still open.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // MS_REMOUNT changes the tmpfs size limit in place while keeping its files, so staged payloads
    // survive. Returns false if the remount fails.
    bool grow(const char* size) {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT,
                       (std::string("size=") + size).c_str()) == 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

TEST(Reliability, FullDiskFailsHonestlyAndTheRerunReusesVerifiedPayloads) {
    TempDir rel, mnt;
    std::vector<FileEntry> files;
    for (int i = 0; i < 10; ++i)
        files.push_back(put_blob(rel.path(), "small/s" + std::to_string(i),
                                 pattern(100000, 500 + i), i % 2 ? "zstd" : "raw"));
    // Starts only after five of the small ones have finished; alone it overflows the disk.
    files.push_back(put_blob(rel.path(), "big.bin", pattern(6 << 20, 600)));
    const Release release = make_release("9.0", files);

    // Ten 100000-byte files fit in 8 MiB, but the 6 MiB file on top of them does not.
    SmallDisk disk(mnt / "disk", "8m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why()
                     << "); the full-disk case needs it";
    const fs::path dir = mnt / "disk/game";

    std::mutex mu;
    std::vector<std::string> requested;
    // Logs each requested path with the leading slash removed, so it matches blob_path. Returning
    // false leaves the host to serve the request as usual, and the mutex guards the log against
    // the host's threads.
    LoopbackHost host(rel.path(), [&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mu);
        requested.push_back(req.path.substr(1));
        return false;
    });
    const auto inst = host.installer(dir);

    std::vector<InstallProgress> seen;
    auto r = plan_and_install(inst, release, &seen);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().kind == ReleaseError::Kind::File ||
                r.error().kind == ReleaseError::Kind::BadData)
        << error_text(r.error());
    EXPECT_NE(error_text(r.error()).find("No space left on device (os error 28)"),
              std::string::npos)
        << error_text(r.error());
    for (const auto& p : seen) EXPECT_NE(p.phase, "done");
    // A failed install must leave no release named.
    EXPECT_FALSE(installed_version(dir));

    std::set<std::string> verified;
    // A payload staged under its sha256 name counts as verified, and is recorded by blob path for
    // comparison with the request log.
    for (const auto& f : files)
        if (fs::exists(dir / ".qhv/staging" / f.sha256)) verified.insert(blob_path(f));
    EXPECT_GE(verified.size(), 5u);

    // Grows the disk without unmounting, so the staged payloads stay in place for the rerun.
    ASSERT_TRUE(disk.grow("64m"));
    requested.clear();
    seen.clear();
    ASSERT_TRUE(plan_and_install(inst, release, &seen));
    EXPECT_EQ(seen.back().phase, "done");
    for (const auto& path : requested)
        EXPECT_FALSE(verified.contains(path)) << path << " was fetched again";
    // If 7 of the 11 payloads were staged, the rerun must fetch exactly 4.
    EXPECT_EQ(requested.size(), files.size() - verified.size());
    expect_exactly(dir, release);
}

// Tampered and TruncatedZstd change the stored blob on disk. ServerError, CutBody and TooLong
// change the HTTP answer, and None serves the blob normally.
enum class Fault { None, Tampered, TruncatedZstd, ServerError, CutBody, TooLong };

TEST(Reliability, EachFaultFailsWithItsTextAndTheNextInstallSucceeds) {
    TempDir rel;
    const FileEntry victim = put_blob(rel.path(), "data/victim.bin", pattern(400000, 700), "zstd");
    const FileEntry other = put_blob(rel.path(), "data/other.bin", pattern(1000, 701));
    const Release release = make_release("3.1", {victim, other});
    const fs::path blob = join_rel_path(rel.path(), blob_path(victim));
    const std::string good = file_text(blob);

    // Atomic, because the host reads it from its own threads while the test loop changes it.
    std::atomic<Fault> fault{Fault::None};
    LoopbackHost host(rel.path(), [&](const httplib::Request& req, httplib::Response& res) {
        // Only the victim's blob is intercepted. Every other request, and the faults that are not
        // HTTP faults, falls through and is served normally.
        if (req.path != "/" + blob_path(victim)) return false;
        switch (fault.load()) {
            case Fault::ServerError:
                res.status = 503;
                return true;
            case Fault::CutBody:
                // Declares the full length but writes only the first third, then ends the body on
                // the next call. A 3000-byte blob, for example, would arrive as 1000 bytes.
                res.set_content_provider(
                    good.size(), "application/octet-stream",
                    [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (offset > 0) return false;
                        sink.write(good.data(), good.size() / 3);
                        return true;
                    });
                return true;
            case Fault::TooLong:
                // Sends the correct bytes with an undeclared tail appended, so only the length or
                // hash check can catch it.
                res.set_content(good + "trailing bytes the manifest never declared",
                                "application/octet-stream");
                return true;
            default:
                return false;
        }
    });

    struct Case {
        const char* name;
        Fault fault;
        // Takes the install folder because the truncated-zstd text names the partial download
        // inside that folder's staging area.
        std::function<std::string(const fs::path& dir)>
            expected;  // exact text, or a prefix ending in ": "
    };
    const std::string staged_part = victim.sha256 + ".part";
    const Case cases[] = {
        {"tampered payload", Fault::Tampered,
         [](const fs::path&) -> std::string {
             return "release check failed: downloaded content for data/victim.bin failed "
                    "verification";
         }},
        {"truncated zstd payload", Fault::TruncatedZstd,
         [&](const fs::path& dir) {
             return "bad release data: corrupt download " +
                    (dir / ".qhv/staging" / staged_part).string() + ": incomplete frame";
         }},
        {"server error", Fault::ServerError,
         [&](const fs::path&) {
             return "network or storage error: " + blob_path(victim) +
                    ": HTTP 503 Service Unavailable";
         }},
        {"body cut mid-way", Fault::CutBody,
         [&](const fs::path&) { return "network or storage error: " + blob_path(victim) + ": "; }},
        {"payload longer than its stored size", Fault::TooLong,
         [](const fs::path&) -> std::string {
             return "release check failed: downloaded content for data/victim.bin failed "
                    "verification";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto inst = host.installer(dir.path());
        if (c.fault == Fault::Tampered) {
            // Well-formed, of the right length, but not the release's content.
            write_file(blob, zstd_compress(pattern(400000, 999)));
        } else if (c.fault == Fault::TruncatedZstd) {
            // Dropping the last 100 bytes leaves the zstd frame unfinished.
            write_file(blob, good.substr(0, good.size() - 100));
        }
        fault = c.fault;

        std::vector<InstallProgress> seen;
        auto r = plan_and_install(inst, release, &seen);
        ASSERT_FALSE(r);
        const std::string want = c.expected(dir.path());
        // The cut-body text is matched only up to the path, since the transport's wording after it
        // is not fixed here.
        if (want.ends_with(": "))
            EXPECT_EQ(error_text(r.error()).substr(0, want.size()), want);
        else
            EXPECT_EQ(error_text(r.error()), want);
        for (const auto& p : seen) EXPECT_NE(p.phase, "done");
        // The failed download must not appear in the install folder.
        EXPECT_FALSE(fs::exists(dir / "data/victim.bin"));
        EXPECT_FALSE(installed_version(dir.path()));

        // Restores the blob and clears the fault before retrying in the same folder. The retry
        // shows that the fault left nothing behind that blocks the next install.
        write_file(blob, good);
        fault = Fault::None;
        ASSERT_TRUE(plan_and_install(inst, release));
        expect_exactly(dir.path(), release);
    }
}

}  // namespace
}  // namespace qhv
