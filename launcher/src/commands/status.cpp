#include "commands/commands.hpp"

namespace qhv::launcher {

void get_status(const CommandContext&, Reply reply) {
    reply.reject("get_status is not available in this build yet");
}

void set_quorvalen_folder(const CommandContext&, std::string, Reply reply) {
    reply.reject("set_quorvalen_folder is not available in this build yet");
}

}  // namespace qhv::launcher
