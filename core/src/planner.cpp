#include "qhv/planner.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "qhv/base/digest.hpp"
#include "qhv/base/files.hpp"
#include "qhv/base/parallel.hpp"
#include "qhv/base/unicode.hpp"
#include "qhv/source.hpp"
#include "qhv/state.hpp"
#include "state_stream.hpp"

namespace qhv {

namespace fs = std::filesystem;

namespace {

// --- processors this process may run on --------------------------------------------------

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::optional<std::string> read_small(const fs::path& p) {
    auto bytes = read_file(p, {.max_bytes = 64 * 1024});
    if (!bytes) return std::nullopt;
    return bytes->str();
}

std::optional<long long> to_number(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    long long v = 0;
    bool neg = false;
    if (s.front() == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9' || v > 1'000'000'000'000'000LL) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

// Whole processors granted by one control group's quota, if it has one.
std::optional<std::size_t> quota_at(const fs::path& dir, bool v2) {
    long long quota = -1, period = 0;
    if (v2) {
        auto text = read_small(dir / "cpu.max");
        if (!text) return std::nullopt;
        auto parts = split(*text, ' ');
        if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
        auto q = to_number(parts[0]), p = to_number(parts[1]);
        if (!q || !p) return std::nullopt;
        quota = *q;
        period = *p;
    } else {
        auto q = read_small(dir / "cpu.cfs_quota_us"), p = read_small(dir / "cpu.cfs_period_us");
        if (!q || !p) return std::nullopt;
        auto qn = to_number(*q), pn = to_number(*p);
        if (!qn || !pn) return std::nullopt;
        quota = *qn;
        period = *pn;
    }
    if (quota <= 0 || period <= 0) return std::nullopt;
    return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

// The tightest processor quota of this process's control group and its ancestors
// (cgroup v2, else the v1 cpu controller), in whole processors.
std::optional<std::size_t> cgroup_cpu_limit() {
    auto groups = read_small("/proc/self/cgroup");
    auto mounts = read_small("/proc/self/mountinfo");
    if (!groups || !mounts) return std::nullopt;

    std::optional<std::string> v2_path, v1_path;
    for (auto line : split(*groups, '\n')) {
        auto f = split(line, ':');
        if (f.size() < 3) continue;
        // The path may itself hold ':'.
        std::string_view path = line.substr(f[0].size() + f[1].size() + 2);
        if (f[0] == "0" && f[1].empty()) v2_path = std::string(path);
        for (auto c : split(f[1], ','))
            if (c == "cpu") v1_path = std::string(path);
    }

    std::optional<std::size_t> limit;
    auto walk = [&limit](const std::string& mount_point, std::string_view mount_root,
                         std::string_view group, bool v2) {
        // The group path is relative to the hierarchy's root; the mount may show a part of it.
        if (mount_root != "/" && group.starts_with(mount_root))
            group.remove_prefix(mount_root.size());
        fs::path base(mount_point);
        fs::path dir = base / fs::path(group).relative_path();
        for (;;) {
            if (auto q = quota_at(dir, v2)) limit = limit ? std::min(*limit, *q) : *q;
            if (dir == base || !dir.has_relative_path()) break;
            dir = dir.parent_path();
        }
    };
    for (auto line : split(*mounts, '\n')) {
        auto sep = line.find(" - ");
        if (sep == std::string_view::npos) continue;
        auto head = split(line.substr(0, sep), ' ');
        auto tail = split(line.substr(sep + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) continue;
        std::string mount_point(head[4]);
        if (tail[0] == "cgroup2" && v2_path) {
            walk(mount_point, head[3], *v2_path, true);
        } else if (tail[0] == "cgroup" && v1_path) {
            for (auto opt : split(tail[2], ','))
                if (opt == "cpu") walk(mount_point, head[3], *v1_path, false);
        }
    }
    return limit;
}

std::optional<std::size_t> processors_available() {
    for (std::size_t cpus = 1024; cpus <= 65536; cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return std::nullopt;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            auto n = static_cast<std::size_t>(CPU_COUNT_S(bytes, set));
            CPU_FREE(set);
            if (n == 0) return std::nullopt;
            if (auto quota = cgroup_cpu_limit()) n = std::min(n, *quota);
            return n;
        }
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

// --- hashing ------------------------------------------------------------------------------

// The digest of an open file's content, read through `buffer`.
std::expected<Digest, IoError> hash_content(const UniqueFd& fd, Sha256& sha,
                                            std::span<char> buffer) {
    sha.reset();
    for (;;) {
        auto n = read_some(fd.get(), buffer);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return sha.finish();
        sha.update(buffer.data(), *n);
    }
}

Result<Digest> hash_file(const std::string& path, Sha256& sha, std::span<char> buffer) {
    int raw;
    do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(ReleaseError::file(path, IoError::from_errno(errno)));
    return file_error(hash_content(UniqueFd(raw), sha, buffer), path);
}

// hex_lower's text in a buffer of the caller's.
std::string_view hex_into(std::array<char, 64>& out, const Digest& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = HEX[digest[i] >> 4];
        out[2 * i + 1] = HEX[digest[i] & 0xf];
    }
    return {out.data(), out.size()};
}

// Hands the indices below `count` to fn in small batches [first, last), on `helpers`
// threads that start at once; finish() lets the calling thread take what is left, then joins
// the helpers.
template <class Fn>
class ParallelBatches {
public:
    ParallelBatches(std::size_t count, std::size_t helpers, Fn fn)
        : jobs_(count), fn_(std::move(fn)), workers_(helpers, [this] { work(); }) {}

    void finish() { workers_.join(Workers::CallerHelps::Always); }

private:
    static constexpr std::size_t BATCH = 64;
    void work() {
        for (;;) {
            const auto [first, last] = jobs_.next_batch(BATCH);
            if (first == last) return;
            fn_(first, last);
        }
    }

    JobCounter jobs_;
    Fn fn_;
    Workers workers_;  // last: started once the rest is in place, joined first
};

// Metadata queries (links followed) of manifest entries in index order. Entries that
// follow each other in one folder, as a manifest lists them, are queried by name relative
// to the folder, opened once: the kernel then resolves one name instead of the whole path,
// with the same outcome.
class FolderQueries {
    // What comes before the last '/' (nothing for none), and what comes after it: joined
    // onto the root, the same path as join_rel_path makes of the whole.
    static std::string_view folder_of(std::string_view rel) {
        const std::size_t slash = rel.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    }
    const char* name_of(std::string_view rel) const {
        name_.assign(rel.substr(rel.rfind('/') + 1));
        return name_.c_str();
    }

public:
    FolderQueries(const fs::path& root, const std::vector<FileEntry>& files)
        : root_(root), files_(files) {}

    // stat() of entry i's full path; `end` bounds the entries still to come.
    bool stat(std::size_t i, std::size_t end, struct stat& st) {
        const std::string_view rel = files_[i].path;
        const std::string_view folder = folder_of(rel);
        if (!folder_fd_ || folder != folder_) {
            folder_fd_.reset();
            folder_ = folder;
            // Opened for two entries or more only.
            if (i + 1 < end && folder_of(files_[i + 1].path) == folder) {
                const fs::path dir = folder.empty() ? root_ : join_rel_path(root_, folder);
                int fd;
                do fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                while (fd < 0 && errno == EINTR);
                folder_fd_ = UniqueFd(fd);  // on failure the full path is queried
            }
        }
        if (folder_fd_) return ::fstatat(folder_fd_.get(), name_of(rel), &st, 0) == 0;
        return ::stat(join_rel_path(root_, rel).c_str(), &st) == 0;
    }

    // Opens entry i for reading, right after stat() of the same entry.
    std::expected<UniqueFd, IoError> open(std::size_t i) const {
        const std::string_view rel = files_[i].path;
        if (!folder_fd_) return open_read(join_rel_path(root_, rel));
        const char* name = name_of(rel);
        int fd;
        do fd = ::openat(folder_fd_.get(), name, O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(IoError::from_errno(errno));
        return UniqueFd(fd);
    }

private:
    const fs::path& root_;
    const std::vector<FileEntry>& files_;
    std::string_view folder_;
    UniqueFd folder_fd_;
    mutable std::string name_;  // the last name queried, its buffer reused
};

// Runs hash_worker on up to `threads` threads and joins them all. A thread that cannot be
// started leaves its share to the others (or to this thread when none started).
void run_hashing(std::size_t threads, std::span<const std::string> paths,
                 std::span<HashSlot> slots) {
    std::atomic<std::size_t> next{0};
    Workers workers(threads, [&] { hash_worker(next, paths, slots); });
    workers.join(Workers::CallerHelps::IfNoneStarted);
}

bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// --- the manifest's paths -----------------------------------------------------------------

std::size_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The full lower-case form of a path into `out`, whose buffer is reused; ASCII text, the
// usual case, needs no trip through ICU.
void lower_into(std::string& out, std::string_view path) {
    if (!std::all_of(path.begin(), path.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out = unicode::to_lower_full(path);
        return;
    }
    out.assign(path);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Entry indices under the hash of a key that the caller derives from the entry (open
// addressing, at most half full). Four bytes a slot: a manifest has far fewer than 2^32
// entries.
class IndexTable {
public:
    explicit IndexTable(std::size_t count) {
        std::size_t slots = 16;
        while (slots < 2 * count) slots *= 2;
        slots_.assign(slots, 0);
        mask_ = slots - 1;
    }

    // The stored index for which same(index) holds.
    template <class Same>
    std::optional<std::size_t> find(std::size_t hash, const Same& same) const {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            if (slots_[at] == 0) return std::nullopt;
            if (same(slots_[at] - 1)) return slots_[at] - 1;
        }
    }
    // Stores `index`, unless an index for which same() holds is there already: that one is
    // returned and kept.
    template <class Same>
    std::optional<std::size_t> insert(std::size_t hash, std::size_t index, const Same& same) {
        for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
            if (slots_[at] == 0) {
                slots_[at] = static_cast<std::uint32_t>(index + 1);
                return std::nullopt;
            }
            if (same(slots_[at] - 1)) return slots_[at] - 1;
        }
    }

private:
    std::vector<std::uint32_t> slots_;  // index + 1; 0 is free
    std::size_t mask_ = 0;
};

// Whether entry i has the path / the lower-cased path, for the tables below.
struct PathIs {
    const std::vector<FileEntry>& files;
    std::string_view path;
    bool operator()(std::size_t i) const { return files[i].path == path; }
};
struct LowerPathIs {
    const std::vector<FileEntry>& files;
    std::string_view lower;
    std::string& scratch;
    bool operator()(std::size_t i) const {
        lower_into(scratch, files[i].path);
        return scratch == lower;
    }
};

// The entries by exact path. Entries that repeat a path share the first one's cache entry,
// as they share the path's entry in the digest cache.
class ExactPaths {
public:
    explicit ExactPaths(const std::vector<FileEntry>& files) : files_(files), table_(files.size()) {
        for (std::size_t i = 0; i < files.size(); ++i)
            if (auto first = table_.insert(text_hash(files[i].path), i, same_as(files[i].path)))
                first_of_.emplace(i, *first);
    }
    std::optional<std::size_t> find(std::string_view path) const {
        return table_.find(text_hash(path), same_as(path));
    }
    // Whether every path is listed once.
    bool repeats_none() const { return first_of_.empty(); }
    // The first entry with entry i's path.
    std::size_t first(std::size_t i) const {
        if (first_of_.empty()) return i;
        auto it = first_of_.find(i);
        return it == first_of_.end() ? i : it->second;
    }

private:
    PathIs same_as(std::string_view path) const { return {files_, path}; }

    const std::vector<FileEntry>& files_;
    IndexTable table_;
    std::unordered_map<std::size_t, std::size_t> first_of_;  // repeated paths only
};

// The entries by lower-cased path, the first entry of each lower-cased form. One thread.
class LowerPaths {
public:
    explicit LowerPaths(const std::vector<FileEntry>& files) : files_(files), table_(files.size()) {
        std::string lower;
        for (std::size_t i = 0; i < files.size(); ++i) {
            lower_into(lower, files[i].path);
            if (table_.insert(text_hash(lower), i, same_as(lower))) distinct_ = false;
        }
    }
    // Whether no two entries have the same lower-cased path.
    bool distinct() const { return distinct_; }
    std::optional<std::size_t> find(std::string_view lower) const {
        return table_.find(text_hash(lower), same_as(lower));
    }

private:
    // Lower-cases the stored entry's path again to compare: a large manifest is not held
    // a second time.
    LowerPathIs same_as(std::string_view lower) const { return {files_, lower, scratch_}; }

    const std::vector<FileEntry>& files_;
    IndexTable table_;
    mutable std::string scratch_;
    bool distinct_ = true;
};

// --- the digest cache, as far as the manifest goes ----------------------------------------

// The cache entry of each manifest path, kept with the path's first entry: the time, and
// the size and digest only where they differ from that entry's (most entries are current,
// so most cost a flag and a time). Entries of paths the manifest does not list are kept as
// they come. Saved, it holds the same entries as the full map would.
class CacheTable {
public:
    CacheTable(const std::vector<FileEntry>& files, const ExactPaths& paths)
        : files_(files),
          paths_(paths),
          flags_(files.size(), 0),
          mtimes_(std::make_unique_for_overwrite<u128[]>(files.size())) {}

    struct Entry {
        std::uint64_t size;
        u128 mtime_ns;
        std::string_view sha256;
    };

    // hashcache.json; any fault leaves the table empty.
    void load(const fs::path& install_dir) {
        (void)state_stream::read_hash_cache(
            install_dir, {.entry =
                              [this](std::string&& path, CacheEntry&& e) {
                                  if (auto first = paths_.find(path))
                                      set(*first, e.size, e.mtime_ns, e.sha256);
                                  else
                                      others_.insert_or_assign(std::move(path), std::move(e));
                              },
                          .restart = [this] { clear(); }});
    }

    // The entry of the path of entry `first`, the first with its path.
    std::optional<Entry> get(std::size_t first) const {
        const std::uint8_t f = flags_[first];
        if (!(f & HAS)) return std::nullopt;
        const FileEntry& e = files_[first];
        const Own* own = f & (OWN_SIZE | OWN_DIGEST) ? &own_.at(first) : nullptr;
        return Entry{f & OWN_SIZE ? own->size : e.size, mtimes_[first],
                     f & OWN_DIGEST ? std::string_view(own->sha256) : std::string_view(e.sha256)};
    }

    void set(std::size_t first, std::uint64_t size, u128 mtime_ns, std::string_view sha256) {
        const FileEntry& e = files_[first];
        std::uint8_t f = HAS;
        if (size != e.size) f |= OWN_SIZE;
        if (sha256 != e.sha256) f |= OWN_DIGEST;
        if (f != HAS) {
            Own& own = own_[first];
            own.size = size;
            own.sha256.assign(sha256);
        } else if (flags_[first] & (OWN_SIZE | OWN_DIGEST)) {
            own_.erase(first);
        }
        flags_[first] = f;
        mtimes_[first] = mtime_ns;
    }

    // Manifest paths in manifest order, then the others.
    Status save(const fs::path& install_dir) const {
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (auto c = get(i))
                size += state_stream::CacheWriter::entry_size_hint(files_[i].path, c->sha256);
        for (const auto& [path, e] : others_)
            size += state_stream::CacheWriter::entry_size_hint(path, e.sha256);
        auto writer = state_stream::CacheWriter::begin(install_dir, size);
        if (!writer) return std::unexpected(std::move(writer.error()));
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (auto c = get(i))
                if (auto s = writer->add(files_[i].path, c->size, c->mtime_ns, c->sha256); !s)
                    return s;
        for (const auto& [path, e] : others_)
            if (auto s = writer->add(path, e.size, e.mtime_ns, e.sha256); !s) return s;
        return writer->commit();
    }

private:
    static constexpr std::uint8_t HAS = 1, OWN_SIZE = 2, OWN_DIGEST = 4;
    struct Own {
        std::uint64_t size = 0;
        std::string sha256;
    };

    void clear() {
        std::fill(flags_.begin(), flags_.end(), 0);
        own_.clear();
        others_.clear();
    }

    const std::vector<FileEntry>& files_;
    const ExactPaths& paths_;
    std::vector<std::uint8_t> flags_;
    std::unique_ptr<u128[]> mtimes_;  // set where flags_ has HAS
    std::unordered_map<std::size_t, Own> own_;
    std::unordered_map<std::string, CacheEntry> others_;
};

// --- the release installed before ---------------------------------------------------------

struct Previous {
    std::optional<std::string> version;  // none: no usable installed.json
    std::vector<std::string> stale;
};

// installed.json read entry by entry: the version, and the files that the new manifest no
// longer lists (ignoring case) and that are still there as regular files.
//
// Most previous entries are entries of the new manifest, in the same (sorted) order: a walk
// along the new manifest matches those by exact path, with no lower-casing. The others are
// kept as they come and looked up by their lower-cased paths once the document has passed.
// The duplicate test of parse_manifest is then made against the new manifest's paths: the
// first new entry of each lower-cased form may stand for one previous entry only.
Previous previous_release(const fs::path& install_dir, const std::vector<FileEntry>& files) {
    const std::size_t count = files.size();
    std::vector<bool> matched(count, false);  // per new entry
    std::vector<std::string> unmatched;
    std::size_t walk = 0;
    const auto entry = [&](const FileEntry& e) {
        while (walk < count && files[walk].path < e.path) ++walk;
        if (walk < count && files[walk].path == e.path)
            matched[walk++] = true;
        else
            unmatched.push_back(e.path);
        return true;
    };
    const auto restart = [&] {
        matched.assign(count, false);
        unmatched.clear();
        walk = 0;
    };
    auto header = state_stream::read_installed(install_dir, {.entry = entry, .restart = restart});
    if (!header) return {};

    std::vector<std::string> gone;  // previous paths the new manifest lacks, ignoring case
    if (std::find(matched.begin(), matched.end(), true) != matched.end() || !unmatched.empty()) {
        const LowerPaths lower_paths(files);
        std::string lower, other;
        std::vector<bool> met;  // per first new entry of a lower-cased form
        if (lower_paths.distinct()) {
            met = std::move(matched);  // each new entry is the first of its form
        } else {
            met.assign(count, false);
            for (std::size_t j = 0; j < count; ++j) {
                if (!matched[j]) continue;
                lower_into(lower, files[j].path);
                const std::size_t first = *lower_paths.find(lower);
                if (met[first]) return {};
                met[first] = true;
            }
        }
        std::unordered_multimap<std::size_t, std::size_t> gone_by_hash;  // of the lower-cased path
        for (std::string& rel : unmatched) {
            lower_into(lower, rel);
            if (auto j = lower_paths.find(lower)) {
                if (met[*j]) return {};
                met[*j] = true;
                continue;
            }
            const std::size_t h = text_hash(lower);
            auto [first, last] = gone_by_hash.equal_range(h);
            for (auto it = first; it != last; ++it) {
                lower_into(other, gone[it->second]);
                if (other == lower) return {};
            }
            gone_by_hash.emplace(h, gone.size());
            gone.push_back(std::move(rel));
        }
    }
    Previous out{.version = std::move(header->version), .stale = {}};
    for (std::string& rel : gone)
        if (regular_file_at(join_rel_path(install_dir, rel))) out.stale.push_back(std::move(rel));
    return out;
}

}  // namespace

void hash_worker(std::atomic<std::size_t>& next, std::span<const std::string> paths,
                 std::span<HashSlot> slots) {
    Sha256 sha;
    auto buffer = std::make_unique<char[]>(HASH_CHUNK);
    for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= paths.size()) return;
        auto digest = hash_file(paths[i], sha, std::span<char>(buffer.get(), HASH_CHUNK));
        Result<std::string> result = digest ? Result<std::string>(hex_lower(*digest))
                                            : std::unexpected(std::move(digest.error()));
        std::lock_guard guard(slots[i].lock);
        slots[i].result = std::move(result);
    }
}

std::vector<FileEntry> unique_downloads(const std::vector<FileEntry>& files_to_write) {
    std::vector<FileEntry> out;
    std::unordered_set<std::string_view> seen;
    for (const FileEntry& e : files_to_write)
        if (seen.insert(e.sha256).second) out.push_back(e);
    return out;
}

struct LowerPathSet::Table : LowerPaths {
    using LowerPaths::LowerPaths;
};

LowerPathSet::LowerPathSet(const std::vector<FileEntry>& files)
    : table_(std::make_unique<Table>(files)) {}
LowerPathSet::~LowerPathSet() = default;

bool LowerPathSet::contains(std::string_view lower) const {
    return table_->find(lower).has_value();
}

std::vector<std::string> stale_files(const std::vector<FileEntry>& previous,
                                     const LowerPathSet& new_lower_paths,
                                     const fs::path& install_dir) {
    std::vector<std::string> out;
    for (const FileEntry& e : previous) {
        if (new_lower_paths.contains(unicode::to_lower_full(e.path))) continue;
        if (regular_file_at(join_rel_path(install_dir, e.path))) out.push_back(e.path);
    }
    return out;
}

Result<InstallPlan> plan_folder(const fs::path& install_dir, const Manifest& manifest,
                                bool repair) {
    InstallPlan plan;
    const std::vector<FileEntry>& files = manifest.files;
    const std::size_t count = files.size();
    if (count >= UINT32_MAX) fatal_stop("planner: more manifest entries than it can index");
    const std::size_t processors = std::min(processors_available().value_or(4), MAX_HASH_THREADS);

    // What the previous release left behind is looked at on a thread of its own meanwhile:
    // the plan writes only the digest cache, so its findings depend on nothing below.
    Previous previous;
    Workers look_back(1, [&] { previous = previous_release(install_dir, files); });

    std::vector<std::uint8_t> present(count, 0);  // a regular file of the entry's size
    auto probe_mtimes = std::make_unique_for_overwrite<u128[]>(count);
    std::optional<ExactPaths> paths;
    std::optional<CacheTable> cache;
    if (!repair) {
        // Survey: one metadata query per file; only files of the right length that the cache
        // cannot vouch for are hashed. The queries (a system call each, on helper threads for
        // large manifests) need nothing from the cache, which this thread loads meanwhile.
        {
            // Room is left for the cache load and the look at the previous release.
            const std::size_t helpers = std::min(processors > 2 ? processors - 2 : 1, count / 1024);
            ParallelBatches survey(count, helpers, [&](std::size_t first, std::size_t last) {
                FolderQueries queries(install_dir, files);
                for (std::size_t i = first; i < last; ++i) {
                    struct stat st {};
                    if (!queries.stat(i, last, st) || !S_ISREG(st.st_mode) ||
                        static_cast<std::uint64_t>(st.st_size) != files[i].size)
                        continue;
                    present[i] = 1;
                    probe_mtimes[i] = mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
                }
            });
            paths.emplace(files);
            cache.emplace(files, *paths);
            cache->load(install_dir);
            survey.finish();
        }

        std::vector<std::size_t> jobs;
        jobs.reserve(count);  // untouched capacity costs no memory; regrowth would copy
        for (std::size_t i = 0; i < count; ++i) {
            const FileEntry& e = files[i];
            if (!present[i]) {
                plan.files_to_write.push_back(e);
                continue;
            }
            if (auto c = cache->get(paths->first(i));
                c && c->size == e.size && c->mtime_ns == probe_mtimes[i]) {
                if (c->sha256 != e.sha256) plan.files_to_write.push_back(e);
                continue;
            }
            jobs.push_back(i);
        }

        // The jobs' full paths, as native strings: a std::filesystem::path also keeps its
        // components, several times the memory for deep paths. Built in parallel too.
        const std::size_t job_count = jobs.size();
        std::vector<std::string> job_paths(job_count);
        ParallelBatches(job_count, std::min(processors, job_count / 1024),
                        [&](std::size_t first, std::size_t last) {
                            for (std::size_t j = first; j < last; ++j)
                                job_paths[j] =
                                    join_rel_path(install_dir, files[jobs[j]].path).native();
                        })
            .finish();

        // Hashing runs even with no jobs: one thread starts and finds none.
        auto slots = std::make_unique<HashSlot[]>(job_count);
        run_hashing(std::min(processors, std::max<std::size_t>(job_count, 1)), job_paths,
                    std::span<HashSlot>(slots.get(), job_count));
        look_back.join(Workers::CallerHelps::IfNoneStarted);
        // Results in job order, so the error reported is that of the first failing file in
        // manifest order, whatever finished first. Should a job fail, the cache is dropped
        // unsaved.
        for (std::size_t j = 0; j < job_count; ++j) {
            std::optional<Result<std::string>>& slot = slots[j].result;
            if (!slot) fatal_stop("planner: a job was left unhashed");
            if (!*slot) return std::unexpected(std::move(slot->error()));
            const std::size_t i = jobs[j];
            const FileEntry& e = files[i];
            if (**slot != e.sha256) plan.files_to_write.push_back(e);
            cache->set(paths->first(i), e.size, probe_mtimes[i], **slot);
        }
    } else {
        // Repair: with no cache to consult, every present file of the right length is hashed.
        // So each thread queries a file and hashes it at once, and none waits for the whole
        // survey. Files are taken one at a time in manifest order: a large one does not hold
        // up the rest. The outcome is that of a survey followed by the hashing.
        auto digests = std::make_unique_for_overwrite<Digest[]>(count);
        enum : std::uint8_t { PENDING, DONE, FAILED };
        auto state = std::make_unique<std::atomic<std::uint8_t>[]>(count);  // per entry
        std::mutex failures_lock;
        std::map<std::size_t, ReleaseError> failures;  // by entry
        std::atomic<std::size_t> next{0}, ended{0};
        Workers hashing(std::min(processors, std::max<std::size_t>(count, 1)), [&] {
            const struct Ended {
                std::atomic<std::size_t>& n;
                ~Ended() { n.fetch_add(1, std::memory_order_release); }
            } ended_guard{ended};
            FolderQueries queries(install_dir, files);
            Sha256 sha;
            auto buffer = std::make_unique<char[]>(HASH_CHUNK);
            for (std::size_t i; (i = next.fetch_add(1)) < count;) {
                std::uint8_t outcome = FAILED;  // also when something throws
                const struct Mark {
                    std::atomic<std::uint8_t>& to;
                    const std::uint8_t& outcome;
                    ~Mark() { to.store(outcome, std::memory_order_release); }
                } mark{state[i], outcome};
                struct stat st {};
                if (!queries.stat(i, count, st) || !S_ISREG(st.st_mode) ||
                    static_cast<std::uint64_t>(st.st_size) != files[i].size) {
                    outcome = DONE;
                    continue;
                }
                present[i] = 1;
                probe_mtimes[i] = mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
                // Opened through the folder too; errors name the full path all the same.
                auto fd = queries.open(i);
                auto digest = fd ? hash_content(*fd, sha, std::span<char>(buffer.get(), HASH_CHUNK))
                                 : std::unexpected(std::move(fd.error()));
                if (digest) {
                    digests[i] = *digest;
                    outcome = DONE;
                } else {
                    std::lock_guard guard(failures_lock);
                    failures.emplace(i,
                                     ReleaseError::file(join_rel_path(install_dir, files[i].path),
                                                        std::move(digest.error())));
                }
            }
        });
        paths.emplace(files);
        cache.emplace(files, *paths);

        // Meanwhile this thread follows the hashing in manifest order: it takes each file into
        // the plan and the cache and, while the text stays small, makes its cache entry's
        // text, so that little is left to do once the last file is hashed. The text is made
        // only when every path is listed once (the saved order is then this one).
        constexpr std::size_t TEXT_LIMIT = 4 << 20;
        std::string text;
        bool texting = paths->repeats_none();
        std::vector<std::size_t> differ;
        std::array<char, 64> hex;
        const auto take = [&](std::size_t i) {
            if (state[i].load(std::memory_order_acquire) == FAILED) {
                texting = false;  // the plan fails once the hashing is over
                return;
            }
            if (!present[i]) {
                plan.files_to_write.push_back(files[i]);
                return;
            }
            const FileEntry& e = files[i];
            const std::string_view digest = hex_into(hex, digests[i]);
            if (digest != e.sha256) differ.push_back(i);
            cache->set(paths->first(i), e.size, probe_mtimes[i], digest);
            if (!texting) return;
            state_stream::CacheWriter::encode(text, text.empty(), e.path, e.size, probe_mtimes[i],
                                              digest);
            if (text.size() > TEXT_LIMIT) {
                texting = false;
                text = std::string();
            }
        };
        std::size_t taken = 0;
        // Without threads of its own the hashing runs on this thread in join(); should they
        // all end early (a fatal stop), the rest is taken after the join.
        for (const std::size_t started = hashing.started(); started > 0 && taken < count;) {
            if (state[taken].load(std::memory_order_acquire) != PENDING) {
                take(taken++);
                continue;
            }
            if (ended.load(std::memory_order_acquire) == started) break;
            // Long naps while files are handed out, so as not to take time from the hashing;
            // short ones for the last files.
            std::this_thread::sleep_for(std::chrono::microseconds(
                next.load(std::memory_order_relaxed) < count ? 1000 : 100));
        }
        hashing.join(Workers::CallerHelps::IfNoneStarted);
        look_back.join(Workers::CallerHelps::IfNoneStarted);
        // The first failing file in manifest order; the cache is then dropped unsaved.
        if (!failures.empty()) return std::unexpected(std::move(failures.begin()->second));
        while (taken < count) take(taken++);
        for (const std::size_t i : differ) plan.files_to_write.push_back(files[i]);
        if (texting) {
            // The whole cache is in `text`, in the order the table would save it.
            probe_mtimes.reset();
            cache.reset();
            auto writer = state_stream::CacheWriter::begin(install_dir, text.size() + 16);
            if (!writer) return std::unexpected(std::move(writer.error()));
            if (auto s = writer->add_encoded(text); !s)
                return std::unexpected(std::move(s.error()));
            if (auto s = writer->commit(); !s) return std::unexpected(std::move(s.error()));
        }
    }
    present = {};
    probe_mtimes.reset();
    if (cache) {
        if (auto saved = cache->save(install_dir); !saved)
            return std::unexpected(std::move(saved.error()));
        cache.reset();
    }

    plan.downloads = unique_downloads(plan.files_to_write);
    for (const FileEntry& e : plan.downloads) plan.download_bytes += e.stored_size;

    plan.files_to_remove = std::move(previous.stale);
    plan.up_to_date = previous.version == manifest.version && plan.files_to_write.empty() &&
                      plan.files_to_remove.empty();
    plan.version = manifest.version;
    return plan;
}

Result<InstallPlan> plan_install(const Installer& installer, const Release& release, bool repair) {
    return plan_folder(installer.install_dir, release.manifest, repair);
}

}  // namespace qhv
