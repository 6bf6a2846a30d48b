// What a command may reach of the application: the two pools, events to the page, the URL
// opener, the LauncherState and the self-updater. The real one is backed by the shell's AppHandle;
// tests give a fake, so that every command runs without a display.
//
// Any thread. A context outlives every command task started with it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qhv/shell/app.hpp"
#include "state.hpp"

namespace qhv::launcher {

class CommandContext {
public:
    virtual ~CommandContext() = default;

    // A task on the command pool / the blocking-work pool. A fatal stop inside it ends that
    // task alone: its answer is dropped and what it held is released on the way out.
    virtual void spawn(std::move_only_function<void()> task) const = 0;
    virtual void spawn_blocking(std::move_only_function<void()> task) const = 0;
    // An event to every web view; the payload is JSON text.
    virtual void emit(std::string_view event, std::string payload_json) const = 0;
    // One of a stream of states of which the page needs only the latest: the window may drop
    // it for a newer one of the same event and key (shell::AppHandle::emit_latest).
    virtual void emit_latest(std::string_view event, std::string /*key*/,
                             std::string payload_json) const {
        emit(event, std::move(payload_json));
    }
    // Hands an address to the system's default handler; the outcome is not reported.
    virtual void open_url(std::string url) const = 0;
    // The registered state; null before the setup hook has registered it.
    virtual std::shared_ptr<LauncherState> launcher_state() const = 0;
    // A self-updater built afresh from the compiled-in updater settings, the running version
    // and the file to replace; fails with the updater's text.
    virtual std::expected<shell::Updater, std::string> updater() const = 0;
    // Ends this process and starts the launcher again from `file` with the same arguments.
    // Returns only when the new process could not be started.
    virtual std::expected<void, std::string> restart(const std::filesystem::path& file) const = 0;
};

// The registered state for a command that borrows it. Commands run only after the setup hook
// has registered it, so its absence is a broken invariant: a fatal stop.
std::shared_ptr<LauncherState> borrow_state(const CommandContext& ctx);

// Runs a task, ending it quietly on a fatal stop.
void run_task(std::move_only_function<void()>& task);

class AppCommandContext final : public CommandContext {
public:
    explicit AppCommandContext(shell::AppHandle app) : app_(std::move(app)) {}

    void spawn(std::move_only_function<void()> task) const override;
    void spawn_blocking(std::move_only_function<void()> task) const override;
    void emit(std::string_view event, std::string payload_json) const override;
    void emit_latest(std::string_view event, std::string key,
                     std::string payload_json) const override;
    void open_url(std::string url) const override;
    std::shared_ptr<LauncherState> launcher_state() const override;
    std::expected<shell::Updater, std::string> updater() const override;
    std::expected<void, std::string> restart(const std::filesystem::path& file) const override;

private:
    shell::AppHandle app_;
};

}  // namespace qhv::launcher
