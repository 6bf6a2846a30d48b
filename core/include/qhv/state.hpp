// The install folder's own state, kept in its hidden folder ".qhv": the digest cache
// (hashcache.json) and the manifest of the release installed last (installed.json).
//
// Plain blocking file operations on the caller's thread; no locks (the one-operation guard
// of the callers keeps plans and installs apart). The readers never fail: a missing or
// damaged file is an empty cache / no release installed, and nothing is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qhv/base/files.hpp"
#include "qhv/base/json.hpp"
#include "qhv/error.hpp"
#include "qhv/format.hpp"

namespace qhv {

using u128 = json::u128;

inline constexpr std::string_view STATE_DIR = ".qhv";
inline constexpr std::string_view HASH_CACHE_FILE = "hashcache.json";
inline constexpr std::string_view INSTALLED_FILE = "installed.json";

// What the system last saw of one installed file.
struct CacheEntry {
    std::uint64_t size = 0;
    u128 mtime_ns = 0;   // 0: unreadable, or not after 1970-01-01T00:00:00Z
    std::string sha256;  // any text is accepted; a wrong one only makes the file look changed
};

struct HashCache {
    // Release path exactly as in the manifest (case kept) to its entry.
    std::unordered_map<std::string, CacheEntry> entries;
};

// install_dir/.qhv
std::filesystem::path state_dir(const std::filesystem::path& install_dir);

// Nanoseconds since the Unix epoch of a modification time given as seconds and nanoseconds;
// 0 when the nanoseconds are out of range or the time is not after the epoch.
u128 mtime_ns_from(std::int64_t sec, std::int64_t nsec);

// The compact document {"entries":{PATH:{"size":..,"mtime_ns":..,"sha256":..},...}}.
std::string encode_hash_cache(const HashCache& cache);
// The whole document, or none when it breaks any rule (object or array forms accepted,
// a repeated path keeps the later entry).
std::optional<HashCache> decode_hash_cache(std::string_view doc);

// hashcache.json of the state folder; empty on any failure.
HashCache load_hash_cache(const std::filesystem::path& install_dir);
// Creates the state folder (and its parents) and replaces hashcache.json. File errors name
// the state folder when it cannot be created, else hashcache.json.
[[nodiscard]] Status save_hash_cache(const std::filesystem::path& install_dir,
                                     const HashCache& cache);

// The manifest in installed.json, decoded and checked like a fetched one (no signature);
// none on any failure.
std::optional<Manifest> read_installed(const std::filesystem::path& install_dir);

}  // namespace qhv
