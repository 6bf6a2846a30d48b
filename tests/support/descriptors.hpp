// What a started program was handed: a shell line that lists the flags of each of its
// descriptors, the reader of that list, and a descriptor this process would hand on.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace qhv::testkit {

// For a /bin/sh script: one "/proc/<pid>/fdinfo/<fd>:flags:\t<octal>" line per descriptor of
// the shell. The shell's own descriptors (the script, saved streams, listings) are
// close-on-exec; one without that flag is one the shell was handed.
inline constexpr std::string_view LIST_DESCRIPTORS = "grep -H '^flags:' /proc/$$/fdinfo/*";

// The descriptors without close-on-exec in such a list.
inline std::set<int> handed_descriptors(std::string_view listing) {
    std::set<int> handed;
    std::istringstream in{std::string(listing)};
    for (std::string line; std::getline(in, line);) {
        const auto fd_at = line.find("fdinfo/");
        const auto flags_at = line.find(":flags:");
        if (fd_at == std::string::npos || flags_at == std::string::npos) continue;
        if (std::stoul(line.substr(flags_at + 7), nullptr, 8) & O_CLOEXEC) continue;
        handed.insert(std::stoi(line.substr(fd_at + 7)));
    }
    return handed;
}

// The standard streams this process would hand on.
inline std::set<int> own_standard_streams() {
    std::set<int> fds;
    for (int fd = 0; fd <= 2; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

// A descriptor above the standard streams that this process would hand on to a child, open
// while this lives.
class InheritableDescriptor {
public:
    InheritableDescriptor() {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        fd_ = ::fcntl(null, F_DUPFD, 3);
        ::close(null);
    }
    ~InheritableDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    InheritableDescriptor(const InheritableDescriptor&) = delete;
    InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Makes close_range(2) fail in the calling thread and the processes it starts, as it does on
// kernels before 5.9 (5.11 for its close-on-exec flag).
inline bool refuse_close_range() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace qhv::testkit
