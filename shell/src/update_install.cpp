// Putting a new launcher in place of the running one's file, and starting it.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "qhv/base/files.hpp"
#include "qhv/base/result.hpp"
#include "qhv/shell/updater.hpp"
#include "targz.hpp"

extern char** environ;

namespace qhv::shell {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) { return io_error_text(IoError::from_errno(code)); }

// Removes the folder and what is left in it (the old file, after a success).
class TempFolder {
public:
    explicit TempFolder(fs::path path) : path_(std::move(path)) {}
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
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

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes,
                                                mode_t mode) {
    int raw;
    do raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(os_text(errno));
    UniqueFd fd(raw);
    if (auto w = write_whole(fd.get(), bytes); !w) return std::unexpected(io_error_text(w.error()));
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(os_text(errno));
    // On disk before it takes the old file's name.
    if (::fsync(fd.get()) != 0) return std::unexpected(os_text(errno));
    if (auto c = fd.close(); !c) return std::unexpected(io_error_text(c.error()));
    return {};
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
    std::string extracted;
    std::string_view app = package;
    if (package.size() >= 2 && static_cast<unsigned char>(package[0]) == 0x1f &&
        static_cast<unsigned char>(package[1]) == 0x8b) {
        auto got = detail::appimage_from_targz(package, MAX_PACKAGE_SIZE);
        if (!got) return std::unexpected(std::move(got.error()));
        extracted = std::move(*got);
        app = extracted;
    }

    struct stat old;
    if (::stat(target.c_str(), &old) != 0) return std::unexpected(os_text(errno));
    auto made = make_temp_folder(old.st_dev, temp_roots);
    if (!made) return std::unexpected(std::move(made.error()));
    const TempFolder folder(std::move(*made));

    // The new file is written whole beside the old one's waiting place first, so the old
    // file leaves its name only for two renames.
    const fs::path fresh = folder.path() / "new.AppImage";
    const fs::path aside = folder.path() / ASIDE_NAME;
    QHV_TRY(write_new_file(fresh, app, old.st_mode & 07777));
    if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(os_text(errno));
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), target.c_str());
        return std::unexpected(os_text(error));
    }
    return {};
}

std::expected<pid_t, std::string> start_again(const fs::path& file) {
    auto args = own_arguments();
    if (!args) return std::unexpected(std::move(args.error()));
    std::vector<std::string> owned{file.string()};
    if (!args->empty()) owned.insert(owned.end(), args->begin() + 1, args->end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The new process starts with no signal blocked or ignored by this one's threads.
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) return std::unexpected(os_text(rc));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, file.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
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
