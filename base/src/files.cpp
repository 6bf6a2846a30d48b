#include "qhv/base/files.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

#include "qhv/base/result.hpp"
#include "qhv/base/unicode.hpp"

namespace qhv {

namespace fs = std::filesystem;

std::string io_error_text(const IoError& err) {
    if (!err.os_code) return err.message;
    // strerror_r (GNU) keeps this thread-safe.
    char buf[256];
    const char* desc = strerror_r(*err.os_code, buf, sizeof buf);
    return std::string(desc) + " (os error " + std::to_string(*err.os_code) + ")";
}

std::string display_path(const fs::path& p) { return unicode::lossy_utf8(p.native()); }

// --- whole-file reads -----------------------------------------------------------------------

namespace {
constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
constexpr std::size_t SMALL_PAGE = 4096;
}  // namespace

FileBytes::~FileBytes() {
    if (data_) ::munmap(data_, capacity_);
}

bool FileBytes::reserve(std::size_t want) {
    // Small files keep small pages: a huge page would be mostly empty.
    const std::size_t unit = want >= HUGE_PAGE ? HUGE_PAGE : SMALL_PAGE;
    const std::size_t cap = (want + unit - 1) / unit * unit;
    void* p =
        data_ ? ::mremap(data_, capacity_, cap, MREMAP_MAYMOVE)
              : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (unit == HUGE_PAGE) ::madvise(p, cap, MADV_HUGEPAGE);  // a hint, refused or not
    data_ = static_cast<char*>(p);
    capacity_ = cap;
    return true;
}

struct FileReader {
    static std::expected<FileBytes, IoError> read(const fs::path& p, ReadLimits limits) {
        int fd;
        const int flags = O_RDONLY | O_CLOEXEC | (limits.regular_only ? O_NONBLOCK : 0);
        do fd = ::open(p.c_str(), flags);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(IoError::from_errno(errno));
        UniqueFd file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
        if (limits.regular_only && !S_ISREG(st.st_mode))
            return std::unexpected(IoError::from_errno(ENODEV));
        FileBytes out;
        // The size is a hint only: the file may change while it is read.
        std::size_t hint =
            S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0;
        if (limits.max_bytes < std::numeric_limits<std::size_t>::max())
            hint = std::min(hint, limits.max_bytes + 1);
        if (!out.reserve(std::max<std::size_t>(hint, 64 * 1024)))
            return std::unexpected(IoError::from_errno(errno));
        for (;;) {
            if (out.size_ == out.capacity_ && !out.reserve(out.capacity_ * 2))
                return std::unexpected(IoError::from_errno(errno));
            auto n =
                read_some(fd, std::span<char>(out.data_ + out.size_, out.capacity_ - out.size_));
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) return out;
            if (*n > limits.max_bytes - out.size_)
                return std::unexpected(IoError::other("file longer than " +
                                                      std::to_string(limits.max_bytes) + " bytes"));
            out.size_ += *n;
        }
    }
};

std::expected<FileBytes, IoError> read_file(const fs::path& p, ReadLimits limits) {
    return FileReader::read(p, limits);
}

std::error_code make_dirs(const fs::path& p) {
    if (::mkdir(p.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT && p.has_relative_path() && p.parent_path() != p) {
        if (auto ec = make_dirs(p.parent_path())) return ec;
        if (::mkdir(p.c_str(), 0777) == 0) return {};
        err = errno;
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {err, std::generic_category()};
}

// --- atomic replacement ---------------------------------------------------------------------

namespace {

// Every extended attribute of the open file (ACLs and security labels among them), by name;
// none when they cannot be read. A file system without them gives none of them.
std::optional<std::map<std::string, std::string>> extended_attributes(int fd) {
    std::map<std::string, std::string> out;
    std::string names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return out;
            return std::nullopt;
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return std::nullopt;  // grown meanwhile: ask again
    }
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value;
        for (;;) {
            const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
            if (size < 0) return std::nullopt;
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
            if (got >= 0) {
                value.resize(static_cast<std::size_t>(got));
                break;
            }
            if (errno != ERANGE) return std::nullopt;
        }
        out.emplace(name, std::move(value));
    }
    return out;
}

}  // namespace

std::expected<AtomicFile, IoError> AtomicFile::begin(const fs::path& target, mode_t mode) {
    // Unique per writer: the process id and a per-process counter; the clock and O_EXCL
    // cover a process id met again on a folder shared between machines.
    static std::atomic<std::uint64_t> counter{0};
    const std::string stem =
        "." + target.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        fs::path tmp = target.parent_path() / (stem + std::to_string(counter.fetch_add(1)) + "-" +
                                               std::to_string(tick & 0xffffff));
        int fd;
        do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return AtomicFile(target, std::move(tmp), UniqueFd(fd));
        if (errno != EEXIST || attempt >= 16) return std::unexpected(IoError::from_errno(errno));
    }
}

AtomicFile::~AtomicFile() {
    if (!tmp_.empty()) {
        fd_.reset();
        ::unlink(tmp_.c_str());
    }
}

void AtomicFile::reserve(std::uint64_t bytes) {
    if (bytes > 0 && ::fallocate(fd_.get(), 0, 0, static_cast<off_t>(bytes)) == 0)
        reserved_ = bytes;
}

bool AtomicFile::carry_over(int old_fd, const struct stat& old) {
    // Owner and group first: a change of either may clear the set-id bits.
    if (::fchown(fd_.get(), old.st_uid, old.st_gid) != 0) return false;
    if (::fchmod(fd_.get(), old.st_mode & 07777) != 0) return false;
    // The kernel may drop a bit silently (the set-group-id bit of a group not ours).
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
        (now.st_mode & 07777) != (old.st_mode & 07777))
        return false;
    const auto had = extended_attributes(old_fd), has = extended_attributes(fd_.get());
    return had && has && *had == *has;
}

std::expected<void, IoError> AtomicFile::write(std::string_view bytes) {
    auto written = write_whole(fd_.get(), bytes);
    if (written) written_ += bytes.size();
    return written;
}

std::expected<void, IoError> AtomicFile::commit() {
    if (reserved_ > written_ && ::ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0)
        return std::unexpected(IoError::from_errno(errno));
    if (auto closed = fd_.close(); !closed) return closed;
    if (::rename(tmp_.c_str(), target_.c_str()) != 0)
        return std::unexpected(IoError::from_errno(errno));
    tmp_.clear();
    sweep_orphans();
    return {};
}

// A writer killed between creating its temporary and renaming it leaves the temporary
// behind; the next successful replacement removes those whose writer is gone. Another live
// writer's temporary is left alone.
void AtomicFile::sweep_orphans() const {
    const std::string prefix = "." + target_.filename().native() + ".tmp-";
    std::error_code ec;
    for (fs::directory_iterator it(target_.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        long pid = 0;
        const char* first = name.data() + prefix.size();
        const auto [ptr, err] = std::from_chars(first, name.data() + name.size(), pid);
        if (err != std::errc() || ptr == first || *ptr != '-' || pid <= 0) continue;
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        ::unlink(it->path().c_str());
    }
}

std::expected<void, IoError> write_file_atomic(const fs::path& target, std::string_view bytes) {
    auto file = AtomicFile::begin(target);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(bytes); !written) return written;
    return file->commit();
}

// --- files of the user's own --------------------------------------------------------------

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel allows in one path

struct LinkEnd {
    fs::path path;
    std::optional<struct stat> st;  // none when nothing is there
};

// The end of the chain of links at `p`.
std::expected<LinkEnd, IoError> follow_links(fs::path p) {
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) return LinkEnd{std::move(p), std::nullopt};
            return std::unexpected(IoError::from_errno(errno));
        }
        if (!S_ISLNK(st.st_mode)) return LinkEnd{std::move(p), st};
        if (links == MAX_LINKS) return std::unexpected(IoError::from_errno(ELOOP));
        std::error_code ec;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return std::unexpected(IoError::from_code(ec));
        p = next.is_absolute() ? std::move(next) : p.parent_path() / next;
    }
}

// Errors of making or renaming a replacement that writing the file in place may not meet.
bool no_replacement_here(const IoError& err) {
    return err.os_code && (*err.os_code == EACCES || *err.os_code == EPERM ||
                           *err.os_code == EROFS || *err.os_code == EBUSY);
}

IoError not_a_regular_file(const fs::path& path) {
    return IoError::other(display_path(path) + " is not a regular file");
}

// The text in place of what `fd` holds, on disk before it counts as written.
std::expected<void, IoError> rewrite_in_place(UniqueFd fd, std::string_view bytes) {
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
    QHV_TRY(write_whole(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
    return fd.close();
}

}  // namespace

std::expected<void, IoError> write_user_file(const fs::path& target, std::string_view bytes) {
    auto end = follow_links(target);
    if (!end) return std::unexpected(std::move(end.error()));
    const fs::path& path = end->path;
    if (!end->st) return write_file_atomic(path, bytes);  // 0666 less the umask
    // Anything but a regular file is left exactly as it is, not even opened: opening a
    // device may already do something.
    if (S_ISDIR(end->st->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(end->st->st_mode)) return std::unexpected(not_a_regular_file(path));

    // Opening it for writing asks what writing in place would: a read-only file is refused,
    // also where its folder would let a rename through.
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    UniqueFd in_place(fd);
    struct stat old {};
    if (::fstat(fd, &old) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(old.st_mode)) return std::unexpected(not_a_regular_file(path));
    // A rename would part the file from its other names.
    if (old.st_nlink != 1) return rewrite_in_place(std::move(in_place), bytes);

    // Never more open than the old file, not even for a moment.
    auto file = AtomicFile::begin(path, old.st_mode & 0777);
    if (!file) {
        if (!no_replacement_here(file.error())) return std::unexpected(std::move(file.error()));
        return rewrite_in_place(std::move(in_place), bytes);
    }
    // A rename would change whose the file is, who may read it, or what else it carries.
    if (!file->carry_over(fd, old)) return rewrite_in_place(std::move(in_place), bytes);
    QHV_TRY(file->write(bytes));
    auto replaced = file->commit();
    if (replaced || !no_replacement_here(replaced.error())) return replaced;
    return rewrite_in_place(std::move(in_place), bytes);
}

}  // namespace qhv
