// The setup hook and the new-window handler of window "main". Main thread.
#pragma once

#include <expected>
#include <string>

#include "qhv/shell/app.hpp"

namespace qhv::launcher {

// Builds window "main" from its configuration entry. Errors: no such entry, or the shell's
// error when the window cannot be built.
std::expected<void, std::string> setup_app(shell::AppHandle app);

// http and https addresses go to the URL opener (its outcome is dropped, and the page's
// opener scope does not apply); the new window is always refused.
shell::NewWindowResponse handle_new_window(const shell::AppHandle& app,
                                           const shell::NewWindowRequest& request);

}  // namespace qhv::launcher
