// What the release commands share: the channel they read, the installed version, planning
// off the command pool, and the install's progress events.
//
// Any command-pool thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/context.hpp"
#include "qhv/install.hpp"
#include "qhv/planner.hpp"
#include "qhv/source.hpp"

namespace qhv::launcher {

inline constexpr std::string_view PROGRESS_EVENT = "progress";

// "stable-linux": the release line for this platform.
std::string release_channel();

// The version of the release recorded in the install folder; none when there is none or
// it cannot be read.
std::optional<std::string> installed_version(const std::filesystem::path& install_dir);

// The plan, or the display text of the planner's error or of a planning task that ended
// abnormally.
using PlanOutcome = std::expected<InstallPlan, std::string>;

// Plans `release` against the installer's folder on the blocking pool, then runs `next` with
// the outcome on the command pool; no command thread waits meanwhile. `next` runs exactly
// once, also when the planning task stops fatally or is dropped before it runs.
void plan_then(const CommandContext& ctx, std::shared_ptr<const Installer> installer,
               Release release, bool repair, std::move_only_function<void(PlanOutcome)> next);

// The install's reporter: each report becomes the event "progress" for every web view
// {"phase", "done_bytes", "total_bytes", "files_done", "files_total"}. A state of a phase
// may give way to a newer one of the same phase that the page has not received yet.
void emit_progress(const CommandContext& ctx, const InstallProgress& progress);

}  // namespace qhv::launcher
