#include "commands/commands.hpp"

namespace qhv::launcher {

void news_page(const CommandContext&, Reply reply) {
    reply.reject("news_page is not available in this build yet");
}

}  // namespace qhv::launcher
