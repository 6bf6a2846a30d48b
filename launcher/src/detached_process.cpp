#include "detached_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

extern char** environ;

namespace qhv::launcher {

namespace {

// Only async-signal-safe calls from here on: the launcher has many threads, and a child of
// a threaded process may not take any lock another thread held at the fork.
[[noreturn]] void report_and_exit(int report_fd, int error) {
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Marks every descriptor above the standard streams close-on-exec: none of the launcher's
// reaches the game, while the report pipe stays open until the exec itself.
void keep_only_standard_streams(int fd_limit) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the call or its flag: go through every possible descriptor.
    for (int fd = 3; fd < fd_limit; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void exec_program(const char* program, const char* dir, int report_fd, int fd_limit) {
    // A session of its own: a Ctrl-C or hang-up of the launcher's terminal is not the game's.
    if (::setsid() < 0) report_and_exit(report_fd, errno);
    keep_only_standard_streams(fd_limit);
    // The game starts with the default signal setup, not the launcher's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    if (::chdir(dir) != 0) report_and_exit(report_fd, errno);
    char* const argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, environ);
    report_and_exit(report_fd, errno);
}

}  // namespace

std::expected<void, IoError> start_detached(const std::filesystem::path& program,
                                            const std::filesystem::path& working_dir) {
    // A relative program path names the file the caller looked at, relative to our own
    // working folder, not to the game's.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (ec) return std::unexpected(IoError::from_code(ec));
    const std::string program_text = absolute.native();
    const std::string dir_text = working_dir.empty() ? "." : working_dir.native();

    // Taken before the fork: the child may only make async-signal-safe calls.
    rlimit files{};
    const int fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX))
                             : FD_SETSIZE;

    // The write end closes on a successful exec, so an empty report means the program runs.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
    UniqueFd report_read(fds[0]), report_write(fds[1]);

    const pid_t child = ::_Fork();
    if (child < 0) return std::unexpected(IoError::from_errno(errno));
    if (child == 0) {
        ::close(fds[0]);
        const pid_t grandchild = ::_Fork();
        if (grandchild < 0) report_and_exit(fds[1], errno);
        if (grandchild == 0) exec_program(program_text.c_str(), dir_text.c_str(), fds[1], fd_limit);
        ::_exit(0);
    }
    report_write.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    int error = 0;
    std::size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n =
            ::read(report_read.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof error) return std::unexpected(IoError::from_errno(error));
    return {};
}

}  // namespace qhv::launcher
