#include "qhv/state.hpp"

#include <charconv>

#include "qhv/base/files.hpp"

namespace qhv {

namespace fs = std::filesystem;

namespace {

constexpr json::FieldSpec CACHE_FIELDS[] = {{"entries"}};
constexpr json::RecordSpec CACHE_RECORD{"HashCache", CACHE_FIELDS};
constexpr json::FieldSpec ENTRY_FIELDS[] = {{"size"}, {"mtime_ns"}, {"sha256"}};
constexpr json::RecordSpec ENTRY_RECORD{"CacheEntry", ENTRY_FIELDS};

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
    auto bytes = read_file(state_dir(install_dir) / HASH_CACHE_FILE);
    if (!bytes) return {};
    auto cache = decode_hash_cache(bytes->view());
    if (!cache) return {};
    return std::move(*cache);
}

Status save_hash_cache(const fs::path& install_dir, const HashCache& cache) {
    fs::path dir = state_dir(install_dir);
    if (auto ec = make_dirs(dir)) return file_error(ec, dir);
    const fs::path target = dir / HASH_CACHE_FILE;
    auto file = AtomicFile::begin(target);
    if (!file) return std::unexpected(ReleaseError::file(target, std::move(file.error())));
    if (auto written = encode_cache(
            cache, [&](std::string_view piece) { return file_error(file->write(piece), target); });
        !written)
        return written;
    return file_error(file->commit(), target);
}

std::optional<Manifest> read_installed(const fs::path& install_dir) {
    auto bytes = read_file(state_dir(install_dir) / INSTALLED_FILE);
    if (!bytes) return std::nullopt;
    auto manifest = parse_manifest(bytes->view());
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

}  // namespace qhv
