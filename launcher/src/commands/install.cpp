/*
 * Runs the install command. Under the operation guard it checks that a game copy is present and
 * that an earlier check kept a release. It then plans that release on the blocking pool. The
 * continuation installs the release, emitting progress events, and answers with its version. The
 * guard is released on every path before the answer is given.
 */
#include <string>

#include "commands/commands.hpp"
#include "commands/releases.hpp"
#include "game.hpp"
#include "qhv/base/json.hpp"
#include "release_context.hpp"

namespace qhv::launcher {

namespace {

constexpr std::string_view GAME_MISSING =
    "Thalcorran: Quorvalen wasn't found. Point the launcher at your GOG or Steam copy first.";
constexpr std::string_view NOT_CHECKED = "Check for updates first.";

}  // namespace

void install(const CommandContext& ctx, bool repair, Reply reply) {
    auto state = borrow_state(ctx);
    auto guard = OperationGuard::take(*state);
    if (!guard) return reply.reject(std::move(guard.error()));
    // Only the presence of a copy matters here.
    if (!current_game(*state)) {
        guard->release();
        return reply.reject(std::string(GAME_MISSING));
    }
    // Shared, so the installer stays alive through both the planning task and the continuation.
    auto installer = std::make_shared<const Installer>(make_installer(*state));
    // A copy: the kept release stays for the next install, whatever this one does.
    std::optional<Release> kept = state->checked_release.copy();
    if (!kept) {
        guard->release();
        return reply.reject(std::string(NOT_CHECKED));
    }

    // A second copy goes to the planner, because the continuation still needs the release itself
    // to install it and to report its version.
    Release for_planner = *kept;
    plan_then(ctx, installer, std::move(for_planner), repair,
              [&ctx, installer, guard = std::move(*guard), release = std::move(*kept),
               reply = std::move(reply)](PlanOutcome planned) mutable {
                  if (!planned) {
                      guard.release();
                      return reply.reject(std::move(planned.error()));
                  }
                  auto installed = install_release(
                      *installer, release, *planned,
                      [&ctx](const InstallProgress& progress) { emit_progress(ctx, progress); });
                  guard.release();
                  if (!installed) return reply.reject(error_text(installed.error()));
                  reply.resolve(json::literal(release.manifest.version));
              });
}

}  // namespace qhv::launcher
