/*
 * Installs a planned release into the install directory in a fixed order. It first downloads and
 * verifies each needed blob into a staging directory on several threads. It then copies each
 * staged file beside its target and renames it over the target, and deletes the files the plan
 * drops. Last, it saves the hash cache and writes installed.json. Progress goes to the reporter
 * through each phase and ends with a "done" report, and any failure returns at once, leaving the
 * later steps undone.
 */
#include "qhv/install.hpp"

#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "qhv/base/files.hpp"
#include "qhv/base/parallel.hpp"
#include "qhv/base/unicode.hpp"
#include "qhv/payload.hpp"
#include "qhv/state.hpp"

namespace qhv {

namespace fs = std::filesystem;

namespace {

ReleaseError errno_error(const fs::path& p) {
    // Reads errno at call time, so it must be called right after the failing system call, before
    // anything else can change errno.
    return ReleaseError::file(p, IoError::from_errno(errno));
}

// Whole-file copy done by the kernel where it can: copy_file_range, then sendfile, then
// plain reads and writes. dst gets src's permission bits.
std::expected<void, IoError> copy_whole_file(const fs::path& src, const fs::path& dst) {
    auto in = open_read(src);
    if (!in) return std::unexpected(std::move(in.error()));
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(IoError::other(
            "the source path is neither a regular file nor a symlink to a regular file"));
    // Creates the file with only the rwx bits. fchmod then sets the full mode, including the
    // setuid, setgid and sticky bits that the 0777 mask left out.
    auto out = create_write(dst, st.st_mode & 0777);
    if (!out) return std::unexpected(std::move(out.error()));
    if (::fchmod(out->get(), st.st_mode & 07777) != 0)
        return std::unexpected(IoError::from_errno(errno));

    // One gibibyte per call; the calls repeat until one returns 0 at the end of the input.
    constexpr std::size_t STEP = std::size_t{1} << 30;
    std::uint64_t copied = 0;
    bool kernel_copy = true, use_sendfile = true;
    while (kernel_copy) {
        const ssize_t n = ::copy_file_range(in->get(), nullptr, out->get(), nullptr, STEP, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return out->close();
        // EINTR retries the same call. Only a failure before any byte was copied moves on to the
        // next method; a failure after partial copying is returned as an error.
        if (errno == EINTR) continue;
        // Filesystems and kernels that cannot do it fail before the first byte.
        if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                            errno == EINVAL || errno == EPERM))
            kernel_copy = false;
        else
            return std::unexpected(IoError::from_errno(errno));
    }
    while (use_sendfile) {
        const ssize_t n = ::sendfile(out->get(), in->get(), nullptr, STEP);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return out->close();
        if (errno == EINTR) continue;
        // sendfile falls back to buffered copying under the same rule, and only for EINVAL or
        // ENOSYS before any byte was copied.
        if (copied == 0 && (errno == EINVAL || errno == ENOSYS))
            use_sendfile = false;
        else
            return std::unexpected(IoError::from_errno(errno));
    }
    // Uses a 64 KiB buffer. When read_some returns 0, the input has ended, and the result of
    // closing the output becomes the result.
    std::vector<char> buf(1 << 16);
    for (;;) {
        auto n = read_some(in->get(), buf);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return out->close();
        if (auto w = write_whole(out->get(), std::span(buf.data(), *n)); !w) return w;
    }
}

// Runs the downloads on up to MAX_PARALLEL_DOWNLOADS threads. The first failure stops the
// others at once (every transfer and copy loop polls `stop`) and is returned; nothing is
// reported after it.
class DownloadPhase {
public:
    DownloadPhase(const Installer& installer, const fs::path& staging, const InstallPlan& plan,
                  const Reporter& reporter)
        : installer_(installer),
          staging_(staging),
          downloads_(plan.downloads),
          total_(plan.download_bytes),
          reporter_(reporter) {}

    Status run() {
        report();
        // Starts at most MAX_PARALLEL_DOWNLOADS workers, fewer when there are fewer downloads.
        // Each worker runs work() and pulls indexes until the list is exhausted or stop is set.
        Workers workers(std::min(MAX_PARALLEL_DOWNLOADS, downloads_.size()), [this] { work(); });
        workers.join(Workers::CallerHelps::IfNoneStarted);
        if (error_) return std::unexpected(std::move(*error_));
        return {};
    }

private:
    void work() {
        for (;;) {
            if (stop_.load()) return;
            // fetch_add hands each index to exactly one worker; an index past the end means every
            // download has been claimed.
            const std::size_t i = next_.fetch_add(1);
            if (i >= downloads_.size()) return;
            auto r = download_blob(
                installer_, staging_, downloads_[i], downloaded_, [this] { report(); }, &stop_);
            std::lock_guard lock(mu_);
            if (!r) {
                // Only the first error is kept; later failures from other workers are dropped.
                if (!error_) error_ = std::move(r.error());
                stop_.store(true);
                return;
            }
            // A download that finishes after another has failed is neither counted nor reported,
            // so no progress appears after the error.
            if (stop_.load()) return;
            ++finished_;
            send();
        }
    }

    void report() {
        std::lock_guard lock(mu_);
        // Progress callbacks from download_blob arrive here from any worker. The lock keeps
        // reports one at a time, and the stop check drops them after a failure.
        if (!stop_.load()) send();
    }

    // Under mu_.
    void send() {
        // downloaded_ is clamped so the reported count never exceeds total_.
        reporter_(InstallProgress{"download", std::min(downloaded_.load(), total_), total_,
                                  finished_, downloads_.size()});
    }

    const Installer& installer_;
    const fs::path& staging_;
    const std::vector<FileEntry>& downloads_;
    const std::uint64_t total_;
    const Reporter& reporter_;

    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint64_t> downloaded_{0};
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // serializes reports and guards the two below
    std::size_t finished_ = 0;
    std::optional<ReleaseError> error_;
};

// Copies the staged payload beside the target and renames it over the target.
Result<CacheEntry> put_in_place(const fs::path& install_dir, const fs::path& staging,
                                const FileEntry& entry) {
    const fs::path target = join_rel_path(install_dir, entry.path);
    // Staged payloads are named by their digest, which is the name download_blob gives them.
    const fs::path src = staging / entry.sha256;
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(ReleaseError::file(parent, IoError::from_code(ec)));
    }
    const fs::path tmp =
        parent / ("." + unicode::lossy_utf8(target.filename().native()) + ".qhv-tmp");
    if (auto c = copy_whole_file(src, tmp); !c)
        return std::unexpected(ReleaseError::file(tmp, std::move(c.error())));
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto err = errno_error(target);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(err));
    }
    struct stat st {};
    // The cache records the target's modification time after the rename, together with the size
    // and digest from the manifest.
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(errno_error(target));
    return CacheEntry{entry.size, mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                      entry.sha256};
}

}  // namespace

Status install_release(const Installer& installer, const Release& release, const InstallPlan& plan,
                       const Reporter& reporter) {
    const fs::path& dir = installer.install_dir;
    const fs::path staging = state_dir(dir) / "staging";
    {
        std::error_code ec;
        fs::create_directories(staging, ec);
        if (ec) return std::unexpected(ReleaseError::file(staging, IoError::from_code(ec)));
    }

    if (auto d = DownloadPhase(installer, staging, plan, reporter).run(); !d) return d;

    const std::uint64_t total = plan.download_bytes;
    const std::size_t to_write = plan.files_to_write.size();
    // Cache entries are updated one by one as each file lands, but the cache is saved only after
    // all writes and removals succeed.
    HashCache cache = load_hash_cache(dir);
    for (std::size_t i = 0; i < to_write; ++i) {
        const FileEntry& entry = plan.files_to_write[i];
        auto placed = put_in_place(dir, staging, entry);
        if (!placed) return std::unexpected(std::move(placed.error()));
        cache.entries[entry.path] = std::move(*placed);
        reporter(InstallProgress{"install", total, total, i + 1, to_write});
    }

    for (const std::string& rel : plan.files_to_remove) {
        const fs::path p = join_rel_path(dir, rel);
        struct stat st {};
        // A path that does not exist or is not a regular file is skipped without error; its cache
        // entry is erased either way.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) != 0)
            return std::unexpected(errno_error(p));
        cache.entries.erase(rel);
    }

    if (auto s = save_hash_cache(dir, cache); !s) return s;
    // Atomic, so that installed.json never names a release that is not wholly in place.
    const fs::path installed = state_dir(dir) / INSTALLED_FILE;
    if (auto w = file_error(write_file_atomic(installed, release.manifest_bytes), installed); !w)
        return w;
    {
        std::error_code ec;
        // Errors from removing staging are ignored, since installed.json has already been written
        // at this point.
        fs::remove_all(staging, ec);
    }
    reporter(InstallProgress{"done", total, total, to_write, to_write});
    return {};
}

}  // namespace qhv
