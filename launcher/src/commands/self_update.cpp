#include "commands/commands.hpp"

namespace qhv::launcher {

void check_launcher_update(const CommandContext&, Reply reply) {
    reply.reject("check_launcher_update is not available in this build yet");
}

void install_launcher_update(const CommandContext&, Reply reply) {
    reply.reject("install_launcher_update is not available in this build yet");
}

}  // namespace qhv::launcher
