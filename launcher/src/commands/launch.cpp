#include "commands/commands.hpp"

namespace qhv::launcher {

void set_install_dir(const CommandContext&, std::string, Reply reply) {
    reply.reject("set_install_dir is not available in this build yet");
}

void launch_game(const CommandContext&, Reply reply) {
    reply.reject("launch_game is not available in this build yet");
}

}  // namespace qhv::launcher
