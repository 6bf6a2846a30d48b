#include "commands/commands.hpp"

namespace qhv::launcher {

void release_hint(const CommandContext&, Reply reply) {
    reply.reject("release_hint is not available in this build yet");
}

void check_update(const CommandContext&, bool, Reply reply) {
    reply.reject("check_update is not available in this build yet");
}

}  // namespace qhv::launcher
