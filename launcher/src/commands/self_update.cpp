/*
 * Handles the launcher's own update. check_launcher_update asks a freshly built updater for an
 * offer, stores the offer (or its absence) in the state's pending slot, and answers with the
 * version and notes. install_launcher_update, under the operation guard, downloads and installs
 * the pending offer while emitting progress events. It then restarts the launcher from the offer's
 * target file. When that succeeds it gives no answer and leaves the guard busy.
 */
#include "commands/commands.hpp"
#include "qhv/base/json.hpp"

namespace qhv::launcher {

namespace {

constexpr std::string_view NOTHING_WAITING = "No launcher update is waiting.";
// A separate event name from the game install's "progress" event, so the page can tell the two
// streams apart.
constexpr std::string_view PROGRESS_EVENT = "launcher-progress";

// LauncherUpdateInfo
std::string update_info_json(const shell::UpdateOffer& offer) {
    json::Writer w;
    w.begin_object().key("version").string(offer.version).key("notes");
    if (offer.notes)
        w.string(*offer.notes);
    else
        w.null();
    return w.end_object().take();
}

// LauncherProgress
std::string progress_json(std::uint64_t done, std::optional<std::uint64_t> total) {
    json::Writer w;
    w.begin_object().key("done").number(done).key("total");
    if (total)
        w.number(*total);
    else
        w.null();
    return w.end_object().take();
}

}  // namespace

void check_launcher_update(const CommandContext& ctx, Reply reply) {
    auto state = borrow_state(ctx);
    auto updater = ctx.updater();
    if (!updater) return reply.reject(std::move(updater.error()));
    auto found = updater->check();
    // A failed check keeps whatever offer the slot holds.
    if (!found) return reply.reject(std::move(found.error()));
    // The JSON is built before the offer is moved into the slot below.
    std::string answer = *found ? update_info_json(**found) : "null";
    // Nothing offered forgets an older offer.
    state->pending_update.set(std::move(*found));
    reply.resolve(std::move(answer));
}

void install_launcher_update(const CommandContext& ctx, Reply reply) {
    auto state = borrow_state(ctx);
    auto guard = OperationGuard::take(*state);
    if (!guard) return reply.reject(std::move(guard.error()));
    const auto offer = state->pending_update.copy();
    if (!offer) {
        guard->release();
        return reply.reject(std::string(NOTHING_WAITING));
    }
    std::uint64_t done = 0;
    auto installed =
        shell::download_and_install(*offer,
                                    [&](std::size_t length, std::optional<std::uint64_t> total) {
                                        // The callback gets each chunk's length, and done adds
                                        // them up. Example: chunks of 4096 and 1000 bytes report
                                        // done as 4096, then 5096, with total null when the size
                                        // is unknown.
                                        done += length;
                                        ctx.emit(PROGRESS_EVENT, progress_json(done, total));
                                    },
                                    {});
    // The restart runs only after a successful install; its error then takes the place of the
    // success and goes down the same failure path.
    if (installed) installed = ctx.restart(offer->target);
    if (!installed) {
        // The offer stays waiting, so the player can try again.
        guard->release();
        return reply.reject(std::move(installed.error()));
    }
    // The launcher is restarting: the flag stays set and nothing answers.
    guard->keep_busy();
}

}  // namespace qhv::launcher
