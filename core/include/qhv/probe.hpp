// The classic game's presence test: a bounded breadth-first search of a folder for one of
// the game's marker files.
//
// No state, never fails; blocking folder listings on the caller's thread. The work is
// bounded whatever the folder holds, so a whole disk may be probed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "qhv/steam.hpp"

namespace qhv {

// Folder levels below the probed folder that are listed (the folder itself is level 0).
inline constexpr std::size_t PROBE_MAX_DEPTH = 4;
// Folder entries looked at before the probe gives up.
inline constexpr std::size_t PROBE_MAX_ENTRIES = 20000;

// A located copy of the classic game.
struct Found {
    Store store = Store::steam;
    std::filesystem::path path;    // as given or detected, never rewritten
    std::filesystem::path marker;  // path joined with the names as listed
};

// The full path of the first marker file met, or none. Symbolic links below `folder` are
// never followed; `folder` itself may be one. Only a marker whose whole path is valid UTF-8
// counts: a `folder` that is not gives none, and a subfolder so named is not entered.
std::optional<std::filesystem::path> probe_game_folder(const std::filesystem::path& folder);

// Yields a Found for each candidate that holds a marker, in candidate order; each
// candidate is probed only when the next result is asked for.
class CandidateProbe {
public:
    explicit CandidateProbe(std::vector<Candidate> candidates)
        : candidates_(std::move(candidates)) {}
    std::optional<Found> next();

private:
    std::vector<Candidate> candidates_;
    std::size_t pos_ = 0;
};

CandidateProbe probe_candidates(std::vector<Candidate> candidates);

// True when both paths have the same folder_key; no file-system access.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qhv
