#include "qhv/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace qhv {

namespace fs = std::filesystem;

namespace {

constexpr json::FieldSpec CACHE_FIELDS[] = {{"entries"}};
constexpr json::RecordSpec CACHE_RECORD{"HashCache", CACHE_FIELDS};
constexpr json::FieldSpec ENTRY_FIELDS[] = {{"size"}, {"mtime_ns"}, {"sha256"}};
constexpr json::RecordSpec ENTRY_RECORD{"CacheEntry", ENTRY_FIELDS};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the error that close itself may give (NFS, quota).
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::expected<std::string, IoError> read_whole(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    std::string out;
    // The size is a hint only: the file may change while it is read.
    out.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 8192);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

// mkdir -p that reports what mkdir itself said (a file in the way is EEXIST).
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

json::Status read_cache_entry(json::Reader& r, CacheEntry& e) {
    return json::read_record(r, ENTRY_RECORD, [&e](json::Reader& rr, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return json::read_u64(rr, e.size);
            case 1: return json::read_u128(rr, e.mtime_ns);
            default: return json::read_string(rr, e.sha256);
        }
    });
}

}  // namespace

fs::path state_dir(const fs::path& install_dir) { return install_dir / STATE_DIR; }

u128 mtime_ns_from(std::int64_t sec, std::int64_t nsec) {
    if (nsec < 0 || nsec > 999'999'999 || sec < 0) return 0;
    return static_cast<u128>(static_cast<std::uint64_t>(sec)) * 1'000'000'000u +
           static_cast<std::uint64_t>(nsec);
}

std::string encode_hash_cache(const HashCache& cache) {
    json::Writer w;
    w.begin_object().key("entries").begin_object();
    for (const auto& [path, e] : cache.entries) {
        w.key(path).begin_object();
        w.key("size").number(e.size);
        w.key("mtime_ns").number(e.mtime_ns);
        w.key("sha256").string(e.sha256);
        w.end_object();
    }
    w.end_object().end_object();
    return w.take();
}

std::optional<HashCache> decode_hash_cache(std::string_view doc) {
    HashCache cache;
    auto read_entries = [&cache](json::Reader& r, std::size_t) -> json::Status {
        return json::read_map(r, [&cache](json::Reader& rr, std::string&& path) -> json::Status {
            CacheEntry e;
            if (auto s = read_cache_entry(rr, e); !s) return s;
            cache.entries.insert_or_assign(std::move(path), std::move(e));
            return {};
        });
    };
    auto done = json::decode_document(doc, [&read_entries](json::Reader& r) {
        return json::read_record(r, CACHE_RECORD, read_entries);
    });
    if (!done) return std::nullopt;
    return cache;
}

HashCache load_hash_cache(const fs::path& install_dir) {
    auto bytes = read_whole(state_dir(install_dir) / HASH_CACHE_FILE);
    if (!bytes) return {};
    auto cache = decode_hash_cache(*bytes);
    if (!cache) return {};
    return std::move(*cache);
}

Status save_hash_cache(const fs::path& install_dir, const HashCache& cache) {
    fs::path dir = state_dir(install_dir);
    if (auto ec = make_dirs(dir)) return file_error(ec, dir);
    return write_file_atomic(dir / HASH_CACHE_FILE, encode_hash_cache(cache));
}

std::optional<Manifest> read_installed(const fs::path& install_dir) {
    auto bytes = read_whole(state_dir(install_dir) / INSTALLED_FILE);
    if (!bytes) return std::nullopt;
    auto manifest = parse_manifest(*bytes);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
    auto fail = [&target](int code) -> Status {
        return std::unexpected(ReleaseError::file(target, IoError::from_errno(code)));
    };
    // Unique per writer: the process id and a per-process counter; the clock and O_EXCL
    // cover a process id met again on a folder shared between machines.
    static std::atomic<std::uint64_t> counter{0};
    const std::string stem = "." + target.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-";
    fs::path tmp;
    int raw = -1;
    for (int attempt = 0; raw < 0; ++attempt) {
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        tmp = target.parent_path() /
              (stem + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(tick & 0xffffff));
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && (errno != EEXIST || attempt >= 16)) return fail(errno);
    }
    Fd fd(raw);
    auto give_up = [&](int code) {
        ::unlink(tmp.c_str());
        return fail(code);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            fd.close();
            return give_up(code);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd.close() != 0) return give_up(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno);
    return {};
}

}  // namespace qhv
