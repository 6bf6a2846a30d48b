#include "commands.hpp"

namespace qhv::launcher {

// No command is served yet: every name gets the shell's not-found answer.
bool dispatch_command(const shell::AppHandle&, shell::Invocation&) { return false; }

}  // namespace qhv::launcher
