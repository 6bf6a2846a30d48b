/*
 * Answers the page's release questions. release_hint reports only the manifest digest named by the
 * channel pointer, or null when nothing is published. check_update fetches the channel's release
 * under the operation guard and plans it on the blocking pool. Its continuation answers with a
 * summary: whether something is published, its version, the installed version, whether the install
 * is up to date, and how much would be downloaded, written and removed. A successful check keeps
 * the fetched release for install; nothing published clears the kept one.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "commands/commands.hpp"
#include "commands/releases.hpp"
#include "qhv/base/json.hpp"
#include "release_context.hpp"

namespace qhv::launcher {

namespace {

// The answer of check_update.
struct CheckResult {
    // Stays false, with every count at zero, when nothing is published.
    bool published = false;
    std::string version;  // empty when nothing is published
    std::optional<std::string> installed_version;
    bool up_to_date = false;
    std::uint64_t download_bytes = 0;
    std::uint64_t files_to_write = 0;
    std::uint64_t files_to_remove = 0;
};

// The keys always come in this order, and installed_version is written as null when absent.
// Example: with nothing published and nothing installed, the answer is published false, version
// "", installed_version null, up_to_date false and all three counts 0.
std::string check_result_json(const CheckResult& r) {
    json::Writer w;
    w.begin_object()
        .key("published")
        .boolean(r.published)
        .key("version")
        .string(r.version)
        .key("installed_version");
    if (r.installed_version)
        w.string(*r.installed_version);
    else
        w.null();
    w.key("up_to_date")
        .boolean(r.up_to_date)
        .key("download_bytes")
        .number(r.download_bytes)
        .key("files_to_write")
        .number(r.files_to_write)
        .key("files_to_remove")
        .number(r.files_to_remove)
        .end_object();
    return w.take();
}

}  // namespace

void release_hint(const CommandContext& ctx, Reply reply) {
    auto state = borrow_state(ctx);
    const Installer installer = make_installer(*state);
    auto pointer = fetch_channel_pointer(installer, release_channel());
    if (pointer) return reply.resolve(json::literal(pointer->manifest_sha256));
    // An unpublished channel is an answer, not an error: the page gets null.
    if (pointer.error().kind == ReleaseError::Kind::NotPublished) return reply.resolve("null");
    reply.reject(error_text(pointer.error()));
}

void check_update(const CommandContext& ctx, bool repair, Reply reply) {
    auto state = borrow_state(ctx);
    auto guard = OperationGuard::take(*state);
    if (!guard) return reply.reject(std::move(guard.error()));
    auto installer = std::make_shared<const Installer>(make_installer(*state));

    auto fetched = fetch_release(*installer, release_channel());
    // On this path the guard is released at once, because no planning continuation is started.
    if (!fetched && fetched.error().kind == ReleaseError::Kind::NotPublished) {
        state->checked_release.set(std::nullopt);
        // The other fields keep their defaults, so published is false, version is empty and the
        // counts are zero.
        const CheckResult nothing{.installed_version = installed_version(installer->install_dir)};
        guard->release();
        return reply.resolve(check_result_json(nothing));
    }
    if (!fetched) {
        guard->release();
        return reply.reject(error_text(fetched.error()));
    }

    Release for_planner = *fetched;
    plan_then(ctx, installer, std::move(for_planner), repair,
              [state, installer, guard = std::move(*guard), release = std::move(*fetched),
               reply = std::move(reply)](PlanOutcome planned) mutable {
                  // On failure the fetched release goes with this task; the kept one stays.
                  if (!planned) {
                      guard.release();
                      return reply.reject(std::move(planned.error()));
                  }
                  const InstallPlan& plan = *planned;
                  CheckResult result{
                      .published = true,
                      .version = release.manifest.version,
                      // Read after planning: the folder as the plan saw it.
                      .installed_version = installed_version(installer->install_dir),
                      .up_to_date = plan.up_to_date,
                      .download_bytes = plan.download_bytes,
                      .files_to_write = plan.files_to_write.size(),
                      .files_to_remove = plan.files_to_remove.size(),
                  };
                  // The fetched release replaces the kept one only after a successful plan, and
                  // before the guard is released, so install then finds it.
                  state->checked_release.set(std::move(release));
                  guard.release();
                  reply.resolve(check_result_json(result));
              });
}

}  // namespace qhv::launcher
