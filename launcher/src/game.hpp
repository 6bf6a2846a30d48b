// The copy of the classic game in use: the one presence test (current_game), the choice
// (set_game) and the copies to show (list_copies), with the Ownership answer.
//
// Any thread; blocking folder listings on the caller's thread. The settings lock is taken
// only for short copies, never across a probe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qhv/base/json.hpp"
#include "qhv/probe.hpp"

namespace qhv::launcher {

struct LauncherState;

struct Ownership {
    std::optional<Found> owned;  // the copy in use, with the marker found just now
    std::vector<Found> others;   // the detected copies other than `owned`, in detection order
};

// The saved copy when its folder still holds a marker (nothing saved then); else the first
// Steam copy that holds one, which is saved; else none (the saved copy stays saved).
std::optional<Found> current_game(LauncherState& state);
// Makes `found` the copy in use and saves the settings; a failed save is dropped.
void set_game(LauncherState& state, const Found& found);
Ownership list_copies(LauncherState& state);

// Writes "owned" and "others" into the open object; fails only with INVALID_PATH_TEXT.
[[nodiscard]] std::expected<void, std::string> write_ownership(json::Writer& w,
                                                               const Ownership& ownership);

}  // namespace qhv::launcher
