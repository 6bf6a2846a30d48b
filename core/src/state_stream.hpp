// The state files entry by entry, private to the core: hashcache.json and installed.json
// read through a window of the file, and hashcache.json written a piece at a time, so that
// a release of many files never has either document whole in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qhv/base/files.hpp"
#include "qhv/error.hpp"
#include "qhv/format.hpp"
#include "qhv/state.hpp"

namespace qhv::state_stream {

// Takes what a reader hands over. restart() voids everything handed over so far: the file
// is read again from its start, or it turned out to be unusable.
struct CacheSink {
    std::function<void(std::string&& path, CacheEntry&& entry)> entry;
    std::function<void()> restart;
};

// Hands the entries of hashcache.json to the sink in document order (a repeated path comes
// again, the later one counting). False when the file is missing or breaks any rule of
// decode_hash_cache; the sink has then been restarted.
bool read_hash_cache(const std::filesystem::path& install_dir, const CacheSink& sink);

struct InstalledSink {
    // False rejects the document, as parse_manifest's duplicate-path test would.
    std::function<bool(const FileEntry&)> entry;
    std::function<void()> restart;
};

// The manifest in installed.json without its files, which went to the sink one at a time
// after every test of parse_manifest but the duplicate-path one; none when read_installed
// would give none (the sink then restarted), provided the sink rejects duplicates.
std::optional<Manifest> read_installed(const std::filesystem::path& install_dir,
                                       const InstalledSink& sink);

// hashcache.json written entry by entry, in the form and with the errors of
// save_hash_cache.
class CacheWriter {
public:
    // Creates the state folder and starts the replacement of the file, which will hold
    // about `size_hint` bytes (entry_size_hint summed over the entries).
    [[nodiscard]] static Result<CacheWriter> begin(const std::filesystem::path& install_dir,
                                                   std::uint64_t size_hint);
    static std::uint64_t entry_size_hint(std::string_view path, std::string_view sha256) {
        // The fixed text of an entry and its numbers come to less than this in the common case.
        return path.size() + sha256.size() + 64;
    }
    [[nodiscard]] Status add(std::string_view path, std::uint64_t size, u128 mtime_ns,
                             std::string_view sha256);
    // The text add() writes for one entry, appended to `out`, for a caller that makes it
    // ahead of time; the first entry of a file has no comma before it.
    static void encode(std::string& out, bool first, std::string_view path, std::uint64_t size,
                       u128 mtime_ns, std::string_view sha256);
    // Entries made by encode(), the first of them as the file's first, right after begin().
    [[nodiscard]] Status add_encoded(std::string_view entries);
    [[nodiscard]] Status commit();

private:
    CacheWriter(std::filesystem::path target, AtomicFile file);
    [[nodiscard]] Status flush();

    std::filesystem::path target_;
    AtomicFile file_;
    std::string out_;
    bool first_ = true;
};

}  // namespace qhv::state_stream
