#include "commands/commands.hpp"

namespace qhv::launcher {

void install(const CommandContext&, bool, Reply reply) {
    reply.reject("install is not available in this build yet");
}

}  // namespace qhv::launcher
