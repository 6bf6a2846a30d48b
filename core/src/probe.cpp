// The classic game's presence test.
#include "qhv/probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string_view>
#include <utility>

#include "qhv/base/unicode.hpp"

namespace qhv {
namespace {

constexpr std::string_view MARKERS[] = {"GAME.GOG", "QUOR.TRE", "QUOR.EXE", "QVCD.EXE"};

bool is_marker(std::string_view name) {
    // Every marker is ASCII, so a name that is not valid UTF-8 can never match; comparing
    // bytes is the same as comparing its display text.
    for (std::string_view m : MARKERS) {
        if (name.size() != m.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < m.size() && equal; ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            equal = c == m[i];
        }
        if (equal) return true;
    }
    return false;
}

// Below the probed folder a folder is opened without following a symbolic link, so a
// folder swapped for a link after it was listed is not entered either.
DIR* open_listing(const std::filesystem::path& folder, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(folder.c_str(), flags);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return dir;
}

enum class EntryType { Folder, File, Other, Unknown };

EntryType entry_type(DIR* dir, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR:
            return EntryType::Folder;
        case DT_REG:
            return EntryType::File;
        case DT_UNKNOWN:
            break;
        default:
            return EntryType::Other;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryType::Unknown;
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    if (S_ISREG(st.st_mode)) return EntryType::File;
    return EntryType::Other;
}

}  // namespace

std::optional<std::filesystem::path> probe_game_folder(const std::filesystem::path& folder) {
    // A copy is kept in launcher.json and shown to the page as UTF-8 text; one whose path is
    // not would leave every answer that names it failing, so it counts as no copy at all.
    if (!unicode::is_valid_utf8(folder.native())) return std::nullopt;
    // The queue holds paths, not open listings: one listing is open at a time.
    std::deque<std::pair<std::filesystem::path, std::size_t>> queue;
    queue.emplace_back(folder, 0);
    std::size_t entries = 0;
    while (!queue.empty()) {
        auto [dir_path, level] = std::move(queue.front());
        queue.pop_front();
        DIR* dir = open_listing(dir_path, level == 0);
        if (!dir) continue;
        std::optional<std::filesystem::path> marker;
        bool give_up = false;
        for (;;) {
            const dirent* entry = ::readdir(dir);
            if (!entry) break;  // the end, or a listing error that ends this folder
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++entries > PROBE_MAX_ENTRIES) {
                give_up = true;
                break;
            }
            const EntryType type = entry_type(dir, *entry);
            if (type == EntryType::Folder) {
                // Still an entry looked at, but no path below it could be kept.
                if (level < PROBE_MAX_DEPTH && unicode::is_valid_utf8(name))
                    queue.emplace_back(dir_path / name, level + 1);
            } else if (type == EntryType::File && is_marker(name)) {
                marker = dir_path / name;
                break;
            }
        }
        ::closedir(dir);
        if (marker || give_up) return marker;
    }
    return std::nullopt;
}

std::optional<Found> CandidateProbe::next() {
    while (pos_ < candidates_.size()) {
        Candidate& c = candidates_[pos_++];
        if (auto marker = probe_game_folder(c.path))
            return Found{c.store, std::move(c.path), std::move(*marker)};
    }
    return std::nullopt;
}

CandidateProbe probe_candidates(std::vector<Candidate> candidates) {
    return CandidateProbe(std::move(candidates));
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return folder_key(a) == folder_key(b);
}

}  // namespace qhv
