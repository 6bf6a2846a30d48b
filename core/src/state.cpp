#include "qhv/state.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "manifest_reader.hpp"
#include "qhv/base/files.hpp"
#include "state_stream.hpp"

namespace qhv {

namespace fs = std::filesystem;

namespace {

constexpr json::FieldSpec CACHE_FIELDS[] = {{"entries"}};
constexpr json::RecordSpec CACHE_RECORD{"HashCache", CACHE_FIELDS};
constexpr json::FieldSpec ENTRY_FIELDS[] = {{"size"}, {"mtime_ns"}, {"sha256"}};
constexpr json::RecordSpec ENTRY_RECORD{"CacheEntry", ENTRY_FIELDS};

// The compact document goes out in pieces of about FLUSH_AT bytes, so that a large cache
// is never held twice in memory.
constexpr std::size_t FLUSH_AT = 64 * 1024;

void append_u64(std::string& out, std::uint64_t v) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

void append_entry(std::string& out, bool first, std::string_view path, std::uint64_t size,
                  u128 mtime_ns, std::string_view sha256) {
    if (!first) out += ',';
    json::append_escaped(out, path);
    out += R"(:{"size":)";
    append_u64(out, size);
    out += R"(,"mtime_ns":)";
    // Times to come fit 64 bits, whose conversion costs a fraction of the 128-bit one.
    if (mtime_ns <= UINT64_MAX)
        append_u64(out, static_cast<std::uint64_t>(mtime_ns));
    else
        out += json::u128_text(mtime_ns);
    out += R"(,"sha256":)";
    json::append_escaped(out, sha256);
    out += '}';
}

json::Status read_cache_entry(json::Reader& r, CacheEntry& e) {
    // The form this system writes, taken directly; anything else goes to the record decoder.
    const std::size_t start = r.index();
    std::uint64_t mtime_ns = 0;
    if (json::take_char(r, '{') && json::take_key(r, "size") && json::take_plain_u64(r, e.size) &&
        json::take_char(r, ',') && json::take_key(r, "mtime_ns") &&
        json::take_plain_u64(r, mtime_ns) && json::take_char(r, ',') &&
        json::take_key(r, "sha256") && json::take_plain_string(r, e.sha256) &&
        json::take_char(r, '}')) {
        e.mtime_ns = mtime_ns;
        return {};
    }
    r.move_to(r.doc(), start);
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

// Called between two values of a long list, where the reader's text may be replaced.
using TopUp = std::function<json::Status(json::Reader&)>;
const TopUp NO_TOP_UP = [](json::Reader&) -> json::Status { return {}; };

json::Status read_cache(json::Reader& r, const TopUp& top_up,
                        const std::function<void(std::string&&, CacheEntry&&)>& on_entry) {
    return json::read_record(r, CACHE_RECORD, [&](json::Reader& r2, std::size_t) {
        return json::read_map(r2, [&](json::Reader& rr, std::string&& path) -> json::Status {
            if (auto s = top_up(rr); !s) return s;
            CacheEntry e;
            if (auto s = read_cache_entry(rr, e); !s) return s;
            on_entry(std::move(path), std::move(e));
            return {};
        });
    });
}

// A state file's bytes: a window of WINDOW bytes that slides forward as the reader goes,
// or the whole file.
class FileWindow {
public:
    static constexpr std::size_t WINDOW = 256 * 1024;
    // Kept ahead of the reader at each top-up: far more than one entry of a sane file.
    static constexpr std::size_t AHEAD = 64 * 1024;

    explicit FileWindow(int fd) : fd_(fd) {}

    // The first WINDOW bytes, or all of them.
    bool load(bool whole, std::size_t size_hint) {
        whole_ = whole;
        len_ = 0;
        eof_ = false;
        const std::size_t cap = whole ? std::max<std::size_t>(size_hint + 1, 64 * 1024) : WINDOW;
        if (cap != cap_) {
            buf_ = std::make_unique_for_overwrite<char[]>(cap);
            cap_ = cap;
        }
        return fill();
    }
    std::string_view view() const { return {buf_.get(), len_}; }
    bool at_end() const { return eof_; }

    // Drops what the reader is past and reads on when less than AHEAD bytes are left.
    bool top_up(json::Reader& r) {
        if (eof_ || len_ - r.index() >= AHEAD) return true;
        return slide(r);
    }
    bool slide(json::Reader& r) {
        const std::size_t keep = len_ - r.index();
        std::memmove(buf_.get(), buf_.get() + r.index(), keep);
        len_ = keep;
        const bool ok = fill();
        r.move_to(view(), 0);
        return ok;
    }

private:
    bool fill() {
        for (;;) {
            if (len_ == cap_) {
                if (!whole_) return true;
                auto bigger = std::make_unique_for_overwrite<char[]>(cap_ * 2);
                std::memcpy(bigger.get(), buf_.get(), len_);
                buf_ = std::move(bigger);
                cap_ *= 2;
            }
            auto n = read_some(fd_, std::span<char>(buf_.get() + len_, cap_ - len_));
            if (!n) return false;
            if (*n == 0) {
                eof_ = true;
                return true;
            }
            len_ += *n;
        }
    }

    int fd_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, len_ = 0;
    bool eof_ = false, whole_ = false;
};

enum class Outcome { Good, Bad, Unsure };

// read_top over the file through the window. A reader that stops at the window's end before
// the file's may have failed only for want of the bytes beyond: that is Unsure.
Outcome decode_windowed(FileWindow& w,
                        const std::function<json::Status(json::Reader&, const TopUp&)>& read_top) {
    if (!w.load(false, 0)) return Outcome::Bad;
    json::Reader r(w.view());
    bool read_failed = false;
    const TopUp top_up = [&](json::Reader& rr) -> json::Status {
        if (w.top_up(rr)) return {};
        read_failed = true;
        return std::unexpected(json::Error{"read error", std::nullopt});
    };
    if (read_top(r, top_up)) {
        // Only whitespace may follow, up to the end of the file.
        for (;;) {
            if (r.peek_ws()) return Outcome::Bad;
            if (w.at_end()) return Outcome::Good;
            if (!w.slide(r)) return Outcome::Bad;
        }
    }
    if (read_failed) return Outcome::Bad;
    return r.index() == w.view().size() && !w.at_end() ? Outcome::Unsure : Outcome::Bad;
}

// Decodes a state file with read_top, which calls the top-up it is given between the
// entries of its long list; restart() runs before a second try and after a failure. Any
// failure to read counts as a file that breaks the rules.
bool decode_state_file(const fs::path& file,
                       const std::function<json::Status(json::Reader&, const TopUp&)>& read_top,
                       const std::function<void()>& restart) {
    auto fd = open_read(file);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return false;
    FileWindow w(fd->get());
    // Anything but a regular file (a pipe, say) is read once, whole.
    if (S_ISREG(st.st_mode)) {
        const Outcome first = decode_windowed(w, read_top);
        if (first == Outcome::Good) return true;
        restart();
        if (first == Outcome::Bad || ::lseek(fd->get(), 0, SEEK_SET) != 0) return false;
    }
    const std::size_t hint = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    if (!w.load(true, hint)) {
        restart();
        return false;
    }
    auto done =
        json::decode_document(w.view(), [&](json::Reader& r) { return read_top(r, NO_TOP_UP); });
    if (!done) restart();
    return done.has_value();
}

}  // namespace

namespace state_stream {

bool read_hash_cache(const fs::path& install_dir, const CacheSink& sink) {
    return decode_state_file(
        state_dir(install_dir) / HASH_CACHE_FILE,
        [&sink](json::Reader& r, const TopUp& top_up) { return read_cache(r, top_up, sink.entry); },
        sink.restart);
}

std::optional<Manifest> read_installed(const fs::path& install_dir, const InstalledSink& sink) {
    Manifest header;
    FileEntry entry;
    const auto read_top = [&](json::Reader& r, const TopUp& top_up) {
        return manifest_reader::read_manifest(r, header, [&](json::Reader& r2) -> json::Status {
            if (auto s = top_up(r2); !s) return s;
            if (auto s = manifest_reader::read_file_entry(r2, entry); !s) return s;
            if (!manifest_reader::entry_well_formed(entry) || !sink.entry(entry))
                return std::unexpected(json::Error{"rejected entry", std::nullopt});
            return {};
        });
    };
    const auto restart = [&] {
        header = Manifest{};
        sink.restart();
    };
    if (!decode_state_file(state_dir(install_dir) / INSTALLED_FILE, read_top, restart))
        return std::nullopt;
    if (!manifest_reader::header_well_formed(header)) {
        restart();
        return std::nullopt;
    }
    return header;
}

CacheWriter::CacheWriter(fs::path target, AtomicFile file)
    : target_(std::move(target)), file_(std::move(file)) {
    out_.reserve(FLUSH_AT + 512);
    out_ += R"({"entries":{)";
}

Result<CacheWriter> CacheWriter::begin(const fs::path& install_dir, std::uint64_t size_hint) {
    fs::path dir = state_dir(install_dir);
    if (auto ec = make_dirs(dir))
        return std::unexpected(ReleaseError::file(dir, IoError::from_code(ec)));
    fs::path target = dir / HASH_CACHE_FILE;
    auto file = AtomicFile::begin(target);
    if (!file) return std::unexpected(ReleaseError::file(target, std::move(file.error())));
    file->reserve(size_hint);
    return CacheWriter(std::move(target), std::move(*file));
}

Status CacheWriter::add(std::string_view path, std::uint64_t size, u128 mtime_ns,
                        std::string_view sha256) {
    append_entry(out_, first_, path, size, mtime_ns, sha256);
    first_ = false;
    return out_.size() >= FLUSH_AT ? flush() : Status{};
}

void CacheWriter::encode(std::string& out, bool first, std::string_view path, std::uint64_t size,
                         u128 mtime_ns, std::string_view sha256) {
    append_entry(out, first, path, size, mtime_ns, sha256);
}

Status CacheWriter::add_encoded(std::string_view entries) {
    if (entries.empty()) return {};
    first_ = false;
    if (auto s = flush(); !s) return s;
    return file_error(file_.write(entries), target_);
}

Status CacheWriter::flush() {
    auto written = file_error(file_.write(out_), target_);
    out_.clear();
    return written;
}

Status CacheWriter::commit() {
    out_ += "}}";
    if (auto s = flush(); !s) return s;
    return file_error(file_.commit(), target_);
}

}  // namespace state_stream

fs::path state_dir(const fs::path& install_dir) { return install_dir / STATE_DIR; }

u128 mtime_ns_from(std::int64_t sec, std::int64_t nsec) {
    if (nsec < 0 || nsec > 999'999'999 || sec < 0) return 0;
    return static_cast<u128>(static_cast<std::uint64_t>(sec)) * 1'000'000'000u +
           static_cast<std::uint64_t>(nsec);
}

std::string encode_hash_cache(const HashCache& cache) {
    std::string doc = R"({"entries":{)";
    bool first = true;
    for (const auto& [path, e] : cache.entries) {
        append_entry(doc, first, path, e.size, e.mtime_ns, e.sha256);
        first = false;
    }
    return doc + "}}";
}

std::optional<HashCache> decode_hash_cache(std::string_view doc) {
    HashCache cache;
    // About 150 bytes per entry in the compact form; saves rehashing a large cache.
    cache.entries.reserve(doc.size() / 128);
    auto done = json::decode_document(doc, [&cache](json::Reader& r) {
        return read_cache(r, NO_TOP_UP, [&cache](std::string&& path, CacheEntry&& e) {
            cache.entries.insert_or_assign(std::move(path), std::move(e));
        });
    });
    if (!done) return std::nullopt;
    return cache;
}

HashCache load_hash_cache(const fs::path& install_dir) {
    HashCache cache;
    (void)state_stream::read_hash_cache(
        install_dir, {.entry =
                          [&cache](std::string&& path, CacheEntry&& e) {
                              cache.entries.insert_or_assign(std::move(path), std::move(e));
                          },
                      .restart = [&cache] { cache.entries.clear(); }});
    return cache;
}

Status save_hash_cache(const fs::path& install_dir, const HashCache& cache) {
    std::uint64_t size = 0;
    for (const auto& [path, e] : cache.entries)
        size += state_stream::CacheWriter::entry_size_hint(path, e.sha256);
    auto writer = state_stream::CacheWriter::begin(install_dir, size);
    if (!writer) return std::unexpected(std::move(writer.error()));
    for (const auto& [path, e] : cache.entries)
        if (auto s = writer->add(path, e.size, e.mtime_ns, e.sha256); !s) return s;
    return writer->commit();
}

std::optional<Manifest> read_installed(const fs::path& install_dir) {
    auto bytes = read_file(state_dir(install_dir) / INSTALLED_FILE);
    if (!bytes) return std::nullopt;
    auto manifest = parse_manifest(bytes->view());
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

}  // namespace qhv
