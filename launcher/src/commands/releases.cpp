/*
 * Helpers shared by the release commands. plan_then moves the installer, the release and a
 * PlanTask into a blocking-pool task. The PlanTask hands the planner's result back to the command
 * pool, or the planner's error text, or the text of a fatal stop. Its destructor sends a
 * cancellation instead when the task is dropped without running. emit_progress turns each install
 * report into a JSON event keyed by its phase.
 */
#include "commands/releases.hpp"

#include <utility>

#include "qhv/base/json.hpp"
#include "qhv/format.hpp"
#include "qhv/state.hpp"

namespace qhv::launcher {

namespace {

constexpr std::string_view PLAN_TASK_FAILED = "the planning task failed: ";
constexpr std::string_view PLAN_TASK_CANCELLED = "the planning task was cancelled";

// Hands the planning outcome to the command pool exactly once: when the blocking task is
// dropped without an outcome, the cancellation is the outcome.
class PlanTask {
public:
    PlanTask(const CommandContext& ctx, std::move_only_function<void(PlanOutcome)> next)
        : ctx_(&ctx), next_(std::move(next)) {}
    // Taking next_ out of the source leaves it empty, so only the moved-to PlanTask can finish,
    // and the source's destructor sends nothing.
    PlanTask(PlanTask&& other) noexcept
        : ctx_(other.ctx_), next_(std::exchange(other.next_, nullptr)) {}
    PlanTask& operator=(PlanTask&&) = delete;
    ~PlanTask() {
        // Reached only when finish never ran, for instance when the blocking pool drops the task
        // before running it.
        if (next_) finish(std::unexpected(std::string(PLAN_TASK_CANCELLED)));
    }

    void finish(PlanOutcome outcome) {
        // next_ is exchanged for null before the spawn, which marks the task finished, so the
        // destructor cannot send a second outcome.
        ctx_->spawn([next = std::exchange(next_, nullptr), outcome = std::move(outcome)]() mutable {
            next(std::move(outcome));
        });
    }

private:
    const CommandContext* ctx_;
    std::move_only_function<void(PlanOutcome)> next_;
};

}  // namespace

std::string release_channel() { return "stable-" + std::string(PLATFORM); }

std::optional<std::string> installed_version(const std::filesystem::path& install_dir) {
    auto installed = read_installed(install_dir);
    if (!installed) return std::nullopt;
    return std::move(installed->version);
}

void plan_then(const CommandContext& ctx, std::shared_ptr<const Installer> installer,
               Release release, bool repair, std::move_only_function<void(PlanOutcome)> next) {
    ctx.spawn_blocking([task = PlanTask(ctx, std::move(next)), installer = std::move(installer),
                        release = std::move(release), repair]() mutable {
        try {
            auto plan = plan_install(*installer, release, repair);
            if (!plan) return task.finish(std::unexpected(error_text(plan.error())));
            task.finish(std::move(*plan));
        } catch (const FatalStop& stop) {
            task.finish(std::unexpected(std::string(PLAN_TASK_FAILED) + stop.what()));
        }
    });
}

void emit_progress(const CommandContext& ctx, const InstallProgress& progress) {
    json::Writer w;
    w.begin_object()
        .key("phase")
        .string(progress.phase)
        .key("done_bytes")
        .number(progress.done_bytes)
        .key("total_bytes")
        .number(progress.total_bytes)
        .key("files_done")
        .number(std::uint64_t{progress.files_done})
        .key("files_total")
        .number(std::uint64_t{progress.files_total})
        .end_object();
    // The phase is the key: a newer report may replace one of the same phase that has not been
    // delivered yet, while reports of different phases stay separate.
    ctx.emit_latest(PROGRESS_EVENT, progress.phase, w.take());
}

}  // namespace qhv::launcher
