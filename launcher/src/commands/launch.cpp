/*
 * set_install_dir saves a new install folder and forgets the checked release. launch_game starts
 * the installed program. To start it, the code reads the manifest recorded in the install folder
 * and picks this platform's entry from it. It makes that file executable when needed, then starts
 * it detached, with the install folder as its working directory.
 */
#include <sys/stat.h>

#include "commands/commands.hpp"
#include "detached_process.hpp"
#include "game.hpp"
#include "qhv/error.hpp"
#include "qhv/state.hpp"
#include "release_context.hpp"
#include "settings.hpp"

namespace qhv::launcher {

namespace {

constexpr std::string_view GAME_NOT_FOUND = "Thalcorran: Quorvalen wasn't found.";
// The execute bits for owner, group and others; the program counts as executable only when all
// three are set.
constexpr mode_t EXECUTE_BITS = 0111;
constexpr mode_t EXECUTABLE_MODE = 0755;

// Makes the installed program executable when it is not, then starts it in the install folder.
Status start_game(LauncherState& state) {
    const Installer installer = make_installer(state);
    const std::optional<Manifest> installed = read_installed(installer.install_dir);
    if (!installed) return std::unexpected(ReleaseError::bad_data("the game is not installed"));
    const std::optional<std::string> entry = launch_entry(*installed);
    if (!entry)
        return std::unexpected(
            ReleaseError::bad_data("this release has no launcher entry for this platform"));
    const std::filesystem::path program = join_rel_path(installer.install_dir, *entry);

    struct stat st {};
    if (::stat(program.c_str(), &st) != 0)
        return std::unexpected(ReleaseError::file(program, IoError::from_errno(errno)));
    // Example: mode 0644 lacks every execute bit, so chmod gets 0644 | 0755 = 0755. Mode 0750
    // lacks only the others' execute bit and also becomes 0755. The mask 07777 keeps only the
    // permission and special bits of st_mode, dropping the file-type bits.
    if ((st.st_mode & EXECUTE_BITS) != EXECUTE_BITS &&
        ::chmod(program.c_str(), (st.st_mode & 07777) | EXECUTABLE_MODE) != 0)
        return std::unexpected(ReleaseError::file(program, IoError::from_errno(errno)));

    return file_error(start_detached(program, installer.install_dir), program);
}

}  // namespace

void set_install_dir(const CommandContext& ctx, std::string path, Reply reply) {
    auto state = borrow_state(ctx);
    auto guard = OperationGuard::take(*state);
    if (!guard) return reply.reject(std::move(guard.error()));

    // Always appended, also to "" and to a folder that already ends in the name.
    const std::filesystem::path kept = std::filesystem::path(path) / INSTALL_FOLDER_NAME;
    state->settings.with([&](Config& c) { c.install_dir = kept; });
    if (auto saved = save_settings(*state); !saved) {
        guard->release();
        return reply.reject(std::move(saved.error()));
    }
    // A release checked against the old folder no longer applies, so install needs a fresh check
    // first.
    state->checked_release.set(std::nullopt);
    guard->release();
    // By this point the setting is already saved; a path that cannot become text fails only the
    // answer.
    auto text = path_text(kept);
    if (!text) return reply.reject(std::move(text.error()));
    reply.resolve(json::literal(*text));
}

void launch_game(const CommandContext& ctx, Reply reply) {
    auto state = borrow_state(ctx);
    // Only the presence of a copy matters here.
    if (!current_game(*state)) return reply.reject(std::string(GAME_NOT_FOUND));
    if (auto started = start_game(*state); !started)
        return reply.reject(error_text(started.error()));
    reply.resolve("null");
}

}  // namespace qhv::launcher
