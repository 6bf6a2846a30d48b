// Files and descriptors: the error of an I/O call and its text, descriptors that close
// themselves, whole-file reads with a limit, the atomic replacement of a file, and the
// writing of a file its user may have set up by hand.
//
// Plain blocking calls on the caller's thread; nothing here keeps state between calls.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qhv {

// An I/O failure: an operating-system error number, or a message of its own.
struct IoError {
    std::optional<int> os_code;
    std::string message;  // used only without an os_code

    static IoError from_errno(int code) { return IoError{code, {}}; }
    static IoError from_code(const std::error_code& ec) { return IoError{ec.value(), {}}; }
    static IoError other(std::string msg) { return IoError{std::nullopt, std::move(msg)}; }
};

// "{strerror} (os error {n})", or the message itself.
std::string io_error_text(const IoError& err);

// A path's bytes taken as UTF-8, each invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the close's own failure.
    std::expected<void, IoError> close() {
        const int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
            return std::unexpected(IoError::from_errno(errno));
        return {};
    }

private:
    int fd_ = -1;
};

inline std::expected<UniqueFd, IoError> open_read(const std::filesystem::path& p) {
    int fd;
    do fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return UniqueFd(fd);
}

// Created or truncated, with `mode` less the umask.
inline std::expected<UniqueFd, IoError> create_write(const std::filesystem::path& p,
                                                     mode_t mode = 0666) {
    int fd;
    do fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return UniqueFd(fd);
}

// One read, repeated when a signal interrupts it.
inline std::expected<std::size_t, IoError> read_some(int fd, std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
}

// Writes every byte; a write that takes nothing is an error of its own.
inline std::expected<void, IoError> write_whole(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// A whole file's bytes in an anonymous mapping of their own. State files run to tens of
// megabytes for large releases; in such a buffer the kernel may back them with huge pages,
// which spares thousands of page faults (each costly on some virtual machines).
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          capacity_(std::exchange(o.capacity_, 0)),
          size_(o.size_) {}
    FileBytes& operator=(FileBytes&&) = delete;
    ~FileBytes();

    std::string_view view() const { return {data_, size_}; }
    std::string str() const { return std::string(view()); }

private:
    friend struct FileReader;
    bool reserve(std::size_t want);

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

struct ReadLimits {
    // A longer file fails with the message "file longer than N bytes".
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    // Anything but a regular file fails with ENODEV, without blocking: a FIFO or device
    // named like the expected file must not hang or stream forever.
    bool regular_only = false;
};

// The one reader of whole files.
[[nodiscard]] std::expected<FileBytes, IoError> read_file(const std::filesystem::path& p,
                                                          ReadLimits limits = {});

// mkdir -p, new folders 0777 less the umask; reports what mkdir itself said (a file in the
// way is EEXIST).
[[nodiscard]] std::error_code make_dirs(const std::filesystem::path& p);

// A replacement of `target` under way: bytes go to a temporary file of a name unique to
// this writer in the same folder, renamed over the target by commit(). Dropped uncommitted,
// the temporary is removed. Nothing is flushed to disk: this protects against a killed
// writer, not a power cut.
class AtomicFile {
public:
    // The temporary is created with `mode` less the umask.
    [[nodiscard]] static std::expected<AtomicFile, IoError> begin(
        const std::filesystem::path& target, mode_t mode = 0666);
    AtomicFile(AtomicFile&& o) noexcept
        : target_(std::move(o.target_)),
          tmp_(std::exchange(o.tmp_, {})),
          fd_(std::move(o.fd_)),
          reserved_(o.reserved_),
          written_(o.written_) {}
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    // Allocates about as many bytes as will be written, when the file system can. Replacing
    // a file by rename makes ext4 write out the new file's not yet allocated blocks at once
    // (tens of milliseconds for a large state file); allocated ones go out later as usual.
    // A hint only: failures are ignored, and commit() drops what was not written.
    void reserve(std::uint64_t bytes);
    // Gives the replacement the owner, group and permission bits `old` gives the open file
    // `old_fd`, and answers whether it now carries exactly these, and every extended attribute
    // of that file with the same value. False when any of it cannot be given or read.
    [[nodiscard]] bool carry_over(int old_fd, const struct stat& old);
    [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes);
    // Renames the temporary over the target, then removes temporaries left by writers that
    // were killed before their own rename.
    [[nodiscard]] std::expected<void, IoError> commit();

private:
    AtomicFile(std::filesystem::path target, std::filesystem::path tmp, UniqueFd fd)
        : target_(std::move(target)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
    void sweep_orphans() const;

    std::filesystem::path target_, tmp_;
    UniqueFd fd_;
    std::uint64_t reserved_ = 0, written_ = 0;
};

// Replaces `target` with `bytes` so that no reader ever sees a partial file.
[[nodiscard]] std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                                             std::string_view bytes);

// Writes a file that its user may have set up by hand, without undoing what they set:
// - A link at `target` stays a link: the file at the end of its chain is written (a link's
//   text read against the link's own folder; at most 40 links). A missing file is created
//   as by write_file_atomic.
// - A folder there answers EISDIR; anything else that is not a regular file (a FIFO, a
//   device, a socket) is refused with "{path} is not a regular file" and not even opened.
// - An existing file that this process may not open for writing is refused with that error
//   and left as it is.
// - The file is replaced as by write_file_atomic only when a rename changes nothing the
//   user set: it has no other link, and the replacement could be given its owner, group,
//   permission bits and extended attributes (ACLs). Otherwise, and where no replacement can
//   be made beside it (a folder this process may not write), it is rewritten in place:
//   truncated, filled in one write and flushed to disk.
[[nodiscard]] std::expected<void, IoError> write_user_file(const std::filesystem::path& target,
                                                           std::string_view bytes);

}  // namespace qhv
