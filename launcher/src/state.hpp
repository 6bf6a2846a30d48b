// LauncherState: the one shared back-end state, created by the setup hook and borrowed by
// every command but news_page; and the one-operation guard.
//
// Any thread. Each Locked field is taken alone, never nested, and only for short copies;
// only save_settings holds `settings` across its write.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qhv/base/locked.hpp"
#include "qhv/shell/updater.hpp"
#include "qhv/source.hpp"
#include "settings.hpp"

namespace qhv::launcher {

struct LauncherState {
    std::filesystem::path settings_path;
    std::filesystem::path default_install_dir;
    Locked<Config> settings;
    Locked<std::optional<Release>> checked_release;
    Locked<std::optional<shell::UpdateOffer>> pending_update;
    std::atomic<bool> busy{false};

    LauncherState(std::filesystem::path settings_file, std::filesystem::path default_dir,
                  Config config)
        : settings_path(std::move(settings_file)),
          default_install_dir(std::move(default_dir)),
          settings(std::move(config)) {}
};

inline constexpr std::string_view BUSY_TEXT = "Another operation is already running.";

// The right to run one guarded operation. It clears `busy` when it goes, by whatever path
// the operation ends, unless keep_busy() was called; a refused take() never touches it.
class OperationGuard {
public:
    [[nodiscard]] static std::expected<OperationGuard, std::string> take(LauncherState& state) {
        if (state.busy.exchange(true)) return std::unexpected(std::string(BUSY_TEXT));
        return OperationGuard(&state.busy);
    }
    OperationGuard(OperationGuard&& o) noexcept : busy_(std::exchange(o.busy_, nullptr)) {}
    OperationGuard& operator=(OperationGuard&&) = delete;
    ~OperationGuard() { release(); }

    // Ends the operation now.
    void release() {
        if (busy_) std::exchange(busy_, nullptr)->store(false);
    }
    // The operation ends with the process (a launcher about to restart): leave the flag set.
    void keep_busy() { busy_ = nullptr; }

private:
    explicit OperationGuard(std::atomic<bool>* busy) : busy_(busy) {}
    std::atomic<bool>* busy_;
};

}  // namespace qhv::launcher
