/*
 * Runs once at start-up. It finds launcher.json and the default install folder, loads the settings
 * and registers them in a shared LauncherState. It then builds the window labelled main, whose
 * new-window handler sends web links to the system opener and refuses every new window.
 */
#include "setup.hpp"

#include <algorithm>

#include "app_config.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace qhv::launcher {

std::expected<void, std::string> setup_app(shell::AppHandle app) {
    // The state is registered before the window exists, so every command finds it.
    auto config_folder = config_dir();
    // Without a home folder or an absolute XDG variable neither path exists, so setup stops with
    // "unknown path".
    if (!config_folder) return std::unexpected(std::string(UNKNOWN_PATH_TEXT));
    // For example ~/.config/<identifier>/launcher.json, under the shell configuration's
    // identifier.
    auto settings_path = *config_folder / app.context().config.identifier / SETTINGS_FILE;
    auto data_folder = data_dir();
    if (!data_folder) return std::unexpected(std::string(UNKNOWN_PATH_TEXT));
    auto default_install_dir = *data_folder / INSTALL_FOLDER_NAME;
    Config config = load_settings(settings_path);
    // A state registered earlier stays; this one is then dropped.
    (void)app.manage(std::make_shared<LauncherState>(
        std::move(settings_path), std::move(default_install_dir), std::move(config)));

    const auto& windows = app.context().config.windows;
    auto main = std::find_if(windows.begin(), windows.end(),
                             [](const auto& w) { return w.label == MAIN_WINDOW; });
    if (main == windows.end())
        return std::unexpected(
            std::string("the shell configuration file has no window labelled main"));
    return app.build_window(*main, [app](const shell::NewWindowRequest& request) {
        return handle_new_window(app, request);
    });
}

shell::NewWindowResponse handle_new_window(const shell::AppHandle& app,
                                           const shell::NewWindowRequest& request) {
    // Links with any other scheme are dropped without being opened.
    if (request.scheme == "https" || request.scheme == "http") app.open_url(request.url);
    return shell::NewWindowResponse::Deny;
}

}  // namespace qhv::launcher
