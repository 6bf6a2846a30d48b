// The install planner: compares the install folder with a release's manifest and says which
// files to download and write, which to remove, and whether the folder is up to date.
//
// Blocking: call it from a blocking worker, never from the UI thread. It starts up to
// MAX_HASH_THREADS hashing threads of its own (which in repair mode also make the metadata
// queries), for large manifests as many helpers for the metadata queries, and one thread
// that reads the previous release, and joins them all before it returns. Its only lasting
// effect is the saved digest cache. The one-operation guard of the callers keeps two plans
// or installs off one folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qhv/error.hpp"
#include "qhv/format.hpp"

namespace qhv {

struct Installer;
struct Release;

inline constexpr std::size_t MAX_HASH_THREADS = 8;
inline constexpr std::size_t HASH_CHUNK = 8192;

struct InstallPlan {
    std::string version;
    // files_to_write keeping the first entry of each distinct sha256, in that order.
    std::vector<FileEntry> downloads;
    // Missing, unreadable, wrong length or known changed (survey, manifest order), then
    // those whose digest differed (manifest order).
    std::vector<FileEntry> files_to_write;
    // Paths as the previous manifest spells them.
    std::vector<std::string> files_to_remove;
    std::uint64_t download_bytes = 0;
    bool up_to_date = false;
};

// Uses only installer.install_dir and release.manifest. `repair` ignores the digest cache
// and hashes every present file of the right length.
[[nodiscard]] Result<InstallPlan> plan_install(const Installer& installer, const Release& release,
                                               bool repair);
// The same, given the two things it needs.
[[nodiscard]] Result<InstallPlan> plan_folder(const std::filesystem::path& install_dir,
                                              const Manifest& manifest, bool repair);

// One hashing result: the digest as 64 lower-case hex digits, or the File error of the job.
struct HashSlot {
    std::mutex lock;
    std::optional<Result<std::string>> result;
};

// Body of each hashing thread: takes job indices from `next` until they run out and puts
// the result for paths[i] (a native full path) in slots[i]. Every job is hashed, whatever
// the others yield.
void hash_worker(std::atomic<std::size_t>& next, std::span<const std::string> paths,
                 std::span<HashSlot> slots);

// First entry per distinct sha256, in order.
std::vector<FileEntry> unique_downloads(const std::vector<FileEntry>& files_to_write);

// The full Unicode lower-case forms of a manifest's paths, as a set. It keeps hashes only
// and lower-cases a path again to confirm a match, so that a large manifest is not held a
// second time; `files` must outlive it.
class LowerPathSet {
public:
    explicit LowerPathSet(const std::vector<FileEntry>& files);
    ~LowerPathSet();
    bool contains(std::string_view lower) const;

private:
    struct Table;
    std::unique_ptr<Table> table_;
};

// Previous paths whose lower-cased form is not in `new_lower_paths` and that exist (links
// followed) as regular files under install_dir.
std::vector<std::string> stale_files(const std::vector<FileEntry>& previous,
                                     const LowerPathSet& new_lower_paths,
                                     const std::filesystem::path& install_dir);

}  // namespace qhv
