#include "qhv/state.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include "unique_fd.hpp"

namespace qhv {

namespace fs = std::filesystem;

namespace {

constexpr json::FieldSpec CACHE_FIELDS[] = {{"entries"}};
constexpr json::RecordSpec CACHE_RECORD{"HashCache", CACHE_FIELDS};
constexpr json::FieldSpec ENTRY_FIELDS[] = {{"size"}, {"mtime_ns"}, {"sha256"}};
constexpr json::RecordSpec ENTRY_RECORD{"CacheEntry", ENTRY_FIELDS};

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
    ~FileBytes() {
        if (data_) ::munmap(data_, capacity_);
    }

    std::string_view view() const { return {data_, size_}; }

    static std::expected<FileBytes, IoError> read(const fs::path& p) {
        auto fd = open_read(p);
        if (!fd) return std::unexpected(std::move(fd.error()));
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
        FileBytes out;
        // The size is a hint only: the file may change while it is read.
        const std::size_t hint =
            S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 0;
        if (!out.reserve(std::max<std::size_t>(hint, 64 * 1024)))
            return std::unexpected(IoError::from_errno(errno));
        for (;;) {
            if (out.size_ == out.capacity_ && !out.reserve(out.capacity_ * 2))
                return std::unexpected(IoError::from_errno(errno));
            auto n = read_some(fd->get(),
                               std::span<char>(out.data_ + out.size_, out.capacity_ - out.size_));
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) return out;
            out.size_ += *n;
        }
    }

private:
    static constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
    static constexpr std::size_t SMALL_PAGE = 4096;

    bool reserve(std::size_t want) {
        // Small files keep small pages: a huge page would be mostly empty.
        const std::size_t unit = want >= HUGE_PAGE ? HUGE_PAGE : SMALL_PAGE;
        const std::size_t cap = (want + unit - 1) / unit * unit;
        void* p = data_ ? ::mremap(data_, capacity_, cap, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                 -1, 0);
        if (p == MAP_FAILED) return false;
        if (unit == HUGE_PAGE) ::madvise(p, cap, MADV_HUGEPAGE);  // a hint, refused or not
        data_ = static_cast<char*>(p);
        capacity_ = cap;
        return true;
    }

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// A replacement of `target` under way: bytes go to a temporary file of a name unique to
// this writer in the same folder, renamed over the target by commit(). Dropped uncommitted,
// the temporary is removed.
class AtomicFile {
public:
    static std::expected<AtomicFile, ReleaseError> begin(const fs::path& target) {
        // Unique per writer: the process id and a per-process counter; the clock and O_EXCL
        // cover a process id met again on a folder shared between machines.
        static std::atomic<std::uint64_t> counter{0};
        const std::string stem =
            "." + target.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-";
        for (int attempt = 0;; ++attempt) {
            const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
            fs::path tmp = target.parent_path() / (stem + std::to_string(counter.fetch_add(1)) +
                                                   "-" + std::to_string(tick & 0xffffff));
            int fd;
            do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            while (fd < 0 && errno == EINTR);
            if (fd >= 0) return AtomicFile(target, std::move(tmp), UniqueFd(fd));
            if (errno != EEXIST || attempt >= 16)
                return std::unexpected(ReleaseError::file(target, IoError::from_errno(errno)));
        }
    }
    AtomicFile(AtomicFile&& o) noexcept
        : target_(std::move(o.target_)), tmp_(std::exchange(o.tmp_, {})), fd_(std::move(o.fd_)) {}
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile() {
        if (!tmp_.empty()) {
            fd_.reset();
            ::unlink(tmp_.c_str());
        }
    }

    Status write(std::string_view bytes) {
        if (auto done = write_whole(fd_.get(), bytes); !done) return fail(std::move(done.error()));
        return {};
    }
    Status commit() {
        if (auto closed = fd_.close(); !closed) return fail(std::move(closed.error()));
        if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(IoError::from_errno(errno));
        tmp_.clear();
        sweep_orphans();
        return {};
    }

private:
    // A writer killed between creating its temporary and renaming it leaves the temporary
    // behind; the next successful replacement removes those whose writer is gone. Another
    // live writer's temporary is left alone.
    void sweep_orphans() const {
        const std::string prefix = "." + target_.filename().native() + ".tmp-";
        std::error_code ec;
        for (fs::directory_iterator it(target_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            long pid = 0;
            const char* first = name.data() + prefix.size();
            const auto [ptr, err] = std::from_chars(first, name.data() + name.size(), pid);
            if (err != std::errc() || ptr == first || *ptr != '-' || pid <= 0) continue;
            if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            ::unlink(it->path().c_str());
        }
    }

    AtomicFile(fs::path target, fs::path tmp, UniqueFd fd)
        : target_(std::move(target)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
    Status fail(IoError io) const {
        return std::unexpected(ReleaseError::file(target_, std::move(io)));
    }

    fs::path target_, tmp_;
    UniqueFd fd_;
};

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

// The compact document, handed to `flush` in pieces of about FLUSH_AT bytes so that a
// large cache is never held twice in memory.
constexpr std::size_t FLUSH_AT = 64 * 1024;

template <class Flush>
Status encode_cache(const HashCache& cache, Flush&& flush) {
    std::string out;
    out.reserve(FLUSH_AT + 512);
    out += R"({"entries":{)";
    bool first = true;
    char digits[24];
    for (const auto& [path, e] : cache.entries) {
        if (!first) out += ',';
        first = false;
        json::append_escaped(out, path);
        out += R"(:{"size":)";
        out.append(digits, std::to_chars(digits, digits + sizeof digits, e.size).ptr);
        out += R"(,"mtime_ns":)";
        out += json::u128_text(e.mtime_ns);
        out += R"(,"sha256":)";
        json::append_escaped(out, e.sha256);
        out += '}';
        if (out.size() >= FLUSH_AT) {
            if (auto s = flush(std::string_view(out)); !s) return s;
            out.clear();
        }
    }
    out += "}}";
    return flush(std::string_view(out));
}

json::Status read_cache_entry(json::Reader& r, CacheEntry& e) {
    return json::read_record(r, ENTRY_RECORD,
                             [&e](json::Reader& rr, std::size_t field) -> json::Status {
                                 switch (field) {
                                     case 0:
                                         return json::read_u64(rr, e.size);
                                     case 1:
                                         return json::read_u128(rr, e.mtime_ns);
                                     default:
                                         return json::read_string(rr, e.sha256);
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
    std::string doc;
    (void)encode_cache(cache, [&doc](std::string_view piece) -> Status {
        doc += piece;
        return {};
    });
    return doc;
}

std::optional<HashCache> decode_hash_cache(std::string_view doc) {
    HashCache cache;
    // About 150 bytes per entry in the compact form; saves rehashing a large cache.
    cache.entries.reserve(doc.size() / 128);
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
    auto bytes = FileBytes::read(state_dir(install_dir) / HASH_CACHE_FILE);
    if (!bytes) return {};
    auto cache = decode_hash_cache(bytes->view());
    if (!cache) return {};
    return std::move(*cache);
}

Status save_hash_cache(const fs::path& install_dir, const HashCache& cache) {
    fs::path dir = state_dir(install_dir);
    if (auto ec = make_dirs(dir)) return file_error(ec, dir);
    auto file = AtomicFile::begin(dir / HASH_CACHE_FILE);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written =
            encode_cache(cache, [&file](std::string_view piece) { return file->write(piece); });
        !written)
        return written;
    return file->commit();
}

std::optional<Manifest> read_installed(const fs::path& install_dir) {
    auto bytes = FileBytes::read(state_dir(install_dir) / INSTALLED_FILE);
    if (!bytes) return std::nullopt;
    auto manifest = parse_manifest(bytes->view());
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
    auto file = AtomicFile::begin(target);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = file->write(bytes); !written) return written;
    return file->commit();
}

}  // namespace qhv
