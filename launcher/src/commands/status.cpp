/*
 * get_status gathers into one JSON object the game copies found, the install folder, the installed
 * version and the cdn base address. set_quorvalen_folder accepts a folder picked by the player
 * when it holds one of the game's marker files. It records that folder as the game copy and
 * answers with the copies now listed.
 */
#include "commands/commands.hpp"
#include "game.hpp"
#include "qhv/build_config.hpp"
#include "qhv/state.hpp"
#include "qhv/steam.hpp"
#include "release_context.hpp"
#include "settings.hpp"

namespace qhv::launcher {

namespace {

constexpr std::string_view NOT_A_GAME_FOLDER =
    "That folder doesn't contain Thalcorran: Quorvalen (looked for GAME.GOG, QUOR.TRE, "
    "QUOR.EXE or QVCD.EXE).";

// Either resolves with the JSON text or rejects with the error text, so each call through it is
// answered once.
void answer_json(Reply& reply, std::expected<std::string, std::string> answer) {
    if (answer)
        reply.resolve(std::move(*answer));
    else
        reply.reject(std::move(answer.error()));
}

std::expected<std::string, std::string> ownership_json(const Ownership& ownership) {
    json::Writer w;
    w.begin_object();
    if (auto written = write_ownership(w, ownership); !written)
        return std::unexpected(std::move(written.error()));
    w.end_object();
    return w.take();
}

}  // namespace

void get_status(const CommandContext& ctx, Reply reply) {
    auto state = borrow_state(ctx);
    const Ownership ownership = list_copies(*state);
    const std::filesystem::path install_dir = install_dir_of(*state);
    const Installer installer = make_installer(*state);
    const std::optional<Manifest> installed = read_installed(installer.install_dir);
    const std::string cdn = cdn_base_url();

    // The object is built in a lambda that runs at once, so a failure while writing the ownership
    // or the folder's text becomes one rejection rather than a half-written answer.
    answer_json(reply, [&]() -> std::expected<std::string, std::string> {
        json::Writer w;
        w.begin_object();
        if (auto written = write_ownership(w, ownership); !written)
            return std::unexpected(std::move(written.error()));
        auto dir = path_text(install_dir);
        if (!dir) return std::unexpected(std::move(dir.error()));
        w.key("install_dir").string(*dir);
        w.key("installed_version");
        if (installed)
            w.string(installed->version);
        else
            w.null();
        w.key("cdn").string(cdn);
        w.end_object();
        return w.take();
    }());
}

void set_quorvalen_folder(const CommandContext& ctx, std::string path, Reply reply) {
    auto state = borrow_state(ctx);
    // A Steam copy picked by hand (in another letter case, or with a trailing '/') stays one.
    Store store = Store::folder;
    // The store starts as a plain folder. When the picked path matches a known candidate folder by
    // same_folder, that candidate's store is used instead; the first match wins.
    for (const Candidate& candidate : steam_candidates(build::STEAM_APP_ID)) {
        if (same_folder(candidate.path, path)) {
            store = candidate.store;
            break;
        }
    }
    auto marker = probe_game_folder(path);
    // A folder without a marker file is rejected, and the state is left unchanged.
    if (!marker) return reply.reject(std::string(NOT_A_GAME_FOLDER));
    set_game(*state, Found{store, std::move(path), std::move(*marker)});
    answer_json(reply, ownership_json(list_copies(*state)));
}

}  // namespace qhv::launcher
