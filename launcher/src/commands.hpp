// The launcher's command handler: the page's calls of the launcher's own commands.
// Runs on the main thread and never blocks; commands run as tasks on the shell's pool.
#pragma once

#include "qhv/shell/app.hpp"

namespace qhv::launcher {

// True when the name is a launcher command and its task has been started; false leaves the
// call to the shell, which answers that the command was not found.
bool dispatch_command(const shell::AppHandle& app, shell::Invocation& call);

}  // namespace qhv::launcher
