// Putting a new launcher in place of the running one's file, and starting it.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "qhv/base/files.hpp"
#include "qhv/base/result.hpp"
#include "qhv/shell/updater.hpp"
#include "targz.hpp"
#include "update_swap.hpp"

extern char** environ;

namespace qhv::shell {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) { return io_error_text(IoError::from_errno(code)); }

// Removes the folder and what is left in it (the old file, after a success), unless it is
// kept: then it may hold the only copy of the old launcher.
class TempFolder {
public:
    explicit TempFolder(fs::path path) : path_(std::move(path)) {}
    ~TempFolder() {
        if (kept_) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// A rename only moves a file within one file system, so the folder must be on target's.
std::expected<fs::path, std::string> make_temp_folder(dev_t device,
                                                      std::span<const fs::path> roots) {
    bool same_device = false;
    for (const auto& root : roots) {
        struct stat st;
        if (::stat(root.c_str(), &st) != 0 || st.st_dev != device) continue;
        same_device = true;
        std::string name = (root / ".qhv-update-XXXXXX").string();
        if (::mkdtemp(name.data())) return fs::path(name);  // mode 0700
    }
    if (!same_device)
        return std::unexpected(
            std::string("temp directory is not on the same mount point as the AppImage"));
    return std::unexpected(std::string("failed to create temporary directory"));
}

UniqueFd create_new(const fs::path& path) {
    int raw;
    do raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (raw < 0 && errno == EINTR);
    return UniqueFd(raw);
}

// Gives the file `mode` and puts it on disk before it takes any name that matters.
std::expected<void, std::string> finish_new_file(UniqueFd fd, mode_t mode) {
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(os_text(errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_text(errno));
    if (auto c = fd.close(); !c) return std::unexpected(io_error_text(c.error()));
    return {};
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes,
                                                mode_t mode) {
    UniqueFd fd = create_new(path);
    if (!fd) return std::unexpected(os_text(errno));
    if (auto w = write_whole(fd.get(), bytes); !w) return std::unexpected(io_error_text(w.error()));
    return finish_new_file(std::move(fd), mode);
}

std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
    auto in = open_read(from);
    if (!in) return std::unexpected(io_error_text(in.error()));
    UniqueFd out = create_new(to);
    if (!out) return std::unexpected(os_text(errno));
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
        auto n = read_some(in->get(), buf);
        if (!n) return std::unexpected(io_error_text(n.error()));
        if (*n == 0) break;
        if (auto w = write_whole(out.get(), std::span<const char>(buf.data(), *n)); !w)
            return std::unexpected(io_error_text(w.error()));
    }
    return finish_new_file(std::move(out), mode);
}

// The old file under a second name in the temporary folder, so that it is never without a
// name while the new one takes its place. Where the file system gives a file no second
// name, or refuses this one, a copy with the old file's permission bits.
std::expected<void, std::string> keep_old(const fs::path& target, const fs::path& aside,
                                          mode_t mode) {
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    switch (errno) {
        case EPERM:  // no hard links on this file system, or not to another user's file
        case EXDEV:  // another mount of the same file system
        case ENOTSUP:
        case EMLINK:  // the old file has as many names as it may
            return copy_file(target, aside, mode);
        default:
            return std::unexpected(os_text(errno));
    }
}

// A rename is on disk once the folder it happened in is.
std::expected<void, std::string> sync_folder(const fs::path& folder) {
    int raw;
    do raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(os_text(errno));
    UniqueFd fd(raw);
    if (::fsync(fd.get()) != 0) return std::unexpected(os_text(errno));
    return {};
}

bool same_file(const fs::path& path, const struct stat& file) {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == file.st_dev &&
           now.st_ino == file.st_ino;
}

std::expected<std::vector<std::string>, std::string> own_arguments() {
    auto bytes = read_file("/proc/self/cmdline");
    if (!bytes) return std::unexpected(io_error_text(bytes.error()));
    std::vector<std::string> args;
    std::string_view rest = bytes->view();
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return args;
}

}  // namespace

std::vector<fs::path> temp_roots_for(const fs::path& target) {
    std::vector<fs::path> roots;
    std::error_code ec;
    if (auto tmp = fs::temp_directory_path(ec); !ec) roots.push_back(std::move(tmp));
    roots.push_back(target.has_parent_path() ? target.parent_path() : fs::path("."));
    return roots;
}

std::expected<void, std::string> install_appimage(std::string_view package, const fs::path& target,
                                                  std::span<const fs::path> temp_roots) {
    return detail::install_appimage(package, target, temp_roots, {});
}

std::expected<void, std::string> detail::install_appimage(std::string_view package,
                                                          const fs::path& target,
                                                          std::span<const fs::path> temp_roots,
                                                          const SwapHook& after) {
    const auto done = [&](SwapStep step) {
        if (after) after(step);
    };
    std::string extracted;
    std::string_view app = package;
    if (package.size() >= 2 && static_cast<unsigned char>(package[0]) == 0x1f &&
        static_cast<unsigned char>(package[1]) == 0x8b) {
        auto got = detail::appimage_from_targz(package, MAX_PACKAGE_SIZE);
        if (!got) return std::unexpected(std::move(got.error()));
        extracted = std::move(*got);
        app = extracted;
    }

    // Held for the whole swap: while the old file is open, its inode number names no other
    // file, so the path can be told to hold it still.
    int raw;
    do raw = ::open(target.c_str(), O_PATH | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(os_text(errno));
    const UniqueFd old_file(raw);
    struct stat old;
    if (::fstat(old_file.get(), &old) != 0) return std::unexpected(os_text(errno));
    auto made = make_temp_folder(old.st_dev, temp_roots);
    if (!made) return std::unexpected(std::move(made.error()));
    TempFolder folder(std::move(*made));
    done(SwapStep::FolderMade);

    // The path names a runnable launcher at every moment: the old file until one rename
    // puts the new one, whole and on disk, in its place. A failed rename leaves the path
    // alone, and so the old file is back where it was.
    const fs::path fresh = folder.path() / "new.AppImage";
    const fs::path aside = folder.path() / ASIDE_NAME;
    const mode_t mode = old.st_mode & 07777;
    const fs::path place = target.has_parent_path() ? target.parent_path() : fs::path(".");
    bool old_kept = false;
    auto swapped = [&]() -> std::expected<void, std::string> {
        QHV_TRY(keep_old(target, aside, mode));
        old_kept = true;
        done(SwapStep::OldKept);
        QHV_TRY(write_new_file(fresh, app, mode));
        done(SwapStep::NewWritten);
        if (::rename(fresh.c_str(), target.c_str()) != 0) return std::unexpected(os_text(errno));
        done(SwapStep::Renamed);
        QHV_TRY(sync_folder(place));
        done(SwapStep::Flushed);
        return {};
    }();
    if (swapped) return {};
    // Whatever happened to the path, the copy kept aside may now be the only one.
    if (old_kept && !same_file(target, old)) {
        folder.keep();
        return std::unexpected(swapped.error() + "; the previous launcher is kept at " +
                               display_path(aside));
    }
    return swapped;
}

std::expected<pid_t, std::string> start_again(const fs::path& file) {
    auto args = own_arguments();
    if (!args) return std::unexpected(std::move(args.error()));
    std::vector<std::string> owned{file.string()};
    if (!args->empty()) owned.insert(owned.end(), args->begin() + 1, args->end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Only the standard streams reach the new launcher: whatever else this one holds without
    // close-on-exec (a library's socket, a descriptor we were started with) stays ours.
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return std::unexpected(os_text(rc));
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)>
        actions_held(&actions, posix_spawn_file_actions_destroy);
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0)
        return std::unexpected(os_text(rc));
    // The new process starts with no signal blocked or ignored by this one's threads.
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return std::unexpected(os_text(rc));
    const std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_held(
        &attr, posix_spawnattr_destroy);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(os_text(rc));
    return pid;
}

std::expected<void, std::string> restart(const fs::path& file) {
    auto started = start_again(file);
    if (!started) return std::unexpected(std::move(started.error()));
    // Nothing of ours runs at exit; the new launcher takes over.
    std::_Exit(0);
}

}  // namespace qhv::shell
