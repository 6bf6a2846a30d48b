/*
 * Decides which copy of the classic game is in use and which others exist. A saved choice counts
 * only while its folder still holds a marker; otherwise the first Steam candidate with a marker is
 * taken and saved. list_copies builds on current_game, and write_ownership writes its answer as
 * JSON.
 */
#include "game.hpp"

#include "qhv/build_config.hpp"
#include "qhv/steam.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace qhv::launcher {

std::optional<Found> current_game(LauncherState& state) {
    // Only the saved Found is copied out under the settings lock; the probe below runs on the
    // copy, outside the lock.
    const auto saved = state.settings.with([](Config& c) { return c.quorvalen; });
    if (saved) {
        // A saved copy whose marker is gone is not cleared from the settings; control simply falls
        // through to the Steam search.
        if (auto marker = probe_game_folder(saved->path))
            return Found{saved->store, saved->path, std::move(*marker)};
    }
    for (Candidate& candidate : steam_candidates(build::STEAM_APP_ID)) {
        auto marker = probe_game_folder(candidate.path);
        if (!marker) continue;
        Found found{candidate.store, std::move(candidate.path), std::move(*marker)};
        // Only a copy found by the search is saved; a saved copy that still probes is returned
        // without rewriting launcher.json.
        set_game(state, found);
        return found;
    }
    return std::nullopt;
}

void set_game(LauncherState& state, const Found& found) {
    state.settings.with([&](Config& c) { c.quorvalen = found; });
    // The copy stays in use also when launcher.json cannot be written.
    (void)save_settings(state);
}

Ownership list_copies(LauncherState& state) {
    Ownership ownership{current_game(state), {}};
    if (!ownership.owned) return ownership;  // no copy in use: nothing to list beside it
    auto detected = probe_candidates(steam_candidates(build::STEAM_APP_ID));
    while (auto found = detected.next()) {
        // A Steam copy in use also appears among the detected ones, so it is filtered out here to
        // avoid listing it twice.
        if (!same_folder(found->path, ownership.owned->path))
            ownership.others.push_back(std::move(*found));
    }
    return ownership;
}

std::expected<void, std::string> write_ownership(json::Writer& w, const Ownership& ownership) {
    w.key("owned");
    if (ownership.owned) {
        if (auto written = write_found(w, *ownership.owned); !written) return written;
    } else {
        w.null();
    }
    w.key("others").begin_array();
    for (const Found& found : ownership.others)
        if (auto written = write_found(w, found); !written) return written;
    w.end_array();
    return {};
}

}  // namespace qhv::launcher
