// A CommandContext for command tests: real thread pools, no window. Events are recorded;
// answers are awaited through call(). The self-updater is built from the settings and file a
// test gives; a restart starts the file as the real one does, but this process lives on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_config.hpp"
#include "commands/commands.hpp"
#include "qhv/shell/thread_pool.hpp"

namespace qhv::launcher::testing {

struct Event {
    std::string name;
    std::string payload;
};

class FakeContext final : public CommandContext {
public:
    explicit FakeContext(std::shared_ptr<LauncherState> state = nullptr)
        : state_(std::move(state)) {}

    void spawn(std::move_only_function<void()> task) const override {
        commands_.spawn([t = std::move(task)]() mutable { run_task(t); });
    }
    void spawn_blocking(std::move_only_function<void()> task) const override {
        blocking_.spawn([t = std::move(task)]() mutable { run_task(t); });
    }
    void emit(std::string_view event, std::string payload_json) const override {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    void open_url(std::string url) const override {
        std::lock_guard lock(mu_);
        opened_.push_back(std::move(url));
    }
    std::shared_ptr<LauncherState> launcher_state() const override { return state_; }
    std::expected<shell::Updater, std::string> updater() const override {
        return shell::Updater::create(updater_settings, VERSION, updater_target);
    }
    std::expected<void, std::string> restart(const std::filesystem::path& file) const override {
        auto pid = shell::start_again(file);
        if (!pid) return std::unexpected(std::move(pid.error()));
        std::lock_guard lock(mu_);
        restarted_.push_back(*pid);
        return {};
    }

    // {"endpoints": [...], "pubkey": "..."}, and the file an install replaces.
    std::string updater_settings = "{}";
    std::filesystem::path updater_target;
    // The processes restarts have started, oldest first.
    std::vector<pid_t> restarted() const {
        std::lock_guard lock(mu_);
        return restarted_;
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

    // Dispatches a call and waits for its answer; none when the name is unknown, or when
    // no answer came within `wait` (a dropped call).
    struct Outcome {
        bool dispatched = false;
        std::optional<shell::Answer> answer;
    };
    Outcome call(std::string_view command, std::string args_json = "{}",
                 std::chrono::seconds wait = std::chrono::seconds(60)) const {
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        auto future = promise->get_future();
        shell::Responder reply([promise](shell::Answer a) { promise->set_value(std::move(a)); });
        Outcome out;
        out.dispatched = dispatch(*this, command, std::move(args_json), reply);
        if (!out.dispatched) return out;
        if (future.wait_for(wait) == std::future_status::ready) out.answer = future.get();
        return out;
    }

private:
    std::shared_ptr<LauncherState> state_;
    mutable shell::ThreadPool commands_{"test-commands", 8};
    mutable shell::ThreadPool blocking_{"test-blocking", 8};
    mutable std::mutex mu_;
    mutable std::vector<Event> events_;
    mutable std::vector<std::string> opened_;
    mutable std::vector<pid_t> restarted_;
};

}  // namespace qhv::launcher::testing
