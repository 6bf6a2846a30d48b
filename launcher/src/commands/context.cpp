/*
 * Implements the application-backed command context by passing each call on to the shell's
 * AppHandle. Every task it spawns, on either pool, is wrapped in run_task, so a fatal stop inside
 * a command ends that task alone. borrow_state turns an unregistered state into a fatal stop,
 * which run_task then absorbs when the command runs inside a spawned task.
 */
#include "commands/context.hpp"

#include "qhv/base/result.hpp"

namespace qhv::launcher {

std::shared_ptr<LauncherState> borrow_state(const CommandContext& ctx) {
    auto state = ctx.launcher_state();
    // Inside a command task, run_task catches this stop, so the command ends without an answer and
    // the launcher keeps running.
    if (!state) fatal_stop("the launcher state is not registered");
    return state;
}

void run_task(std::move_only_function<void()>& task) {
    try {
        task();
    } catch (const FatalStop&) {
        // The command ends without an answer of its own; the launcher lives on.
    }
}

void AppCommandContext::spawn(std::move_only_function<void()> task) const {
    // The task is moved into a mutable lambda because a move_only_function cannot be copied, and
    // run_task takes it by non-const reference.
    app_.spawn([task = std::move(task)]() mutable { run_task(task); });
}

void AppCommandContext::spawn_blocking(std::move_only_function<void()> task) const {
    app_.spawn_blocking([task = std::move(task)]() mutable { run_task(task); });
}

void AppCommandContext::emit(std::string_view event, std::string payload_json) const {
    app_.emit(event, std::move(payload_json));
}

void AppCommandContext::emit_latest(std::string_view event, std::string key,
                                    std::string payload_json) const {
    app_.emit_latest(event, std::move(key), std::move(payload_json));
}

void AppCommandContext::open_url(std::string url) const { app_.open_url(std::move(url)); }

std::shared_ptr<LauncherState> AppCommandContext::launcher_state() const {
    return app_.state<LauncherState>();
}

std::expected<shell::Updater, std::string> AppCommandContext::updater() const {
    return app_.updater();
}

std::expected<void, std::string> AppCommandContext::restart(
    const std::filesystem::path& file) const {
    return shell::restart(file);
}

}  // namespace qhv::launcher
