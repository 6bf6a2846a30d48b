#include "setup.hpp"

#include <algorithm>

#include "app_config.hpp"

namespace qhv::launcher {

std::expected<void, std::string> setup_app(shell::AppHandle app) {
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
    if (request.scheme == "https" || request.scheme == "http") app.open_url(request.url);
    return shell::NewWindowResponse::Deny;
}

}  // namespace qhv::launcher
