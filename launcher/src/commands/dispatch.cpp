/*
 * Maps each command name to its body and argument kind through a fixed table. dispatch finds the
 * entry by exact name, moves the argument text and the responder into a task on the command pool,
 * and returns. Inside that task, run decodes the one argument the entry's kind calls for and then
 * calls the matching body. A decoding error, or a path that holds a NUL, is answered by rejecting
 * the call, so the body never sees that input.
 */
#include <array>
#include <optional>
#include <utility>

#include "commands/commands.hpp"
#include "qhv/base/json.hpp"

namespace qhv::launcher {

namespace {

// The kind of the single argument a command takes; it also decides which of the three function
// pointers in Command is used.
enum class Arg { None, Path, Repair };

struct Command {
    std::string_view name;
    Arg arg;
    // run calls only the pointer that matches arg, so each entry must set that one.
    void (*run_none)(const CommandContext&, Reply) = nullptr;
    void (*run_path)(const CommandContext&, std::string, Reply) = nullptr;
    void (*run_repair)(const CommandContext&, bool, Reply) = nullptr;
};

// Entries use positional initializers: a Path entry passes nullptr for run_none before its body,
// and a Repair entry passes two nullptrs. Each name appears once, so dispatch's first exact match
// is the only one.
constexpr std::array<Command, 10> COMMANDS = {{
    {"get_status", Arg::None, get_status},
    {"set_quorvalen_folder", Arg::Path, nullptr, set_quorvalen_folder},
    {"set_install_dir", Arg::Path, nullptr, set_install_dir},
    {"check_update", Arg::Repair, nullptr, nullptr, check_update},
    {"install", Arg::Repair, nullptr, nullptr, install},
    {"launch_game", Arg::None, launch_game},
    {"release_hint", Arg::None, release_hint},
    {"news_page", Arg::None, news_page},
    {"check_launcher_update", Arg::None, check_launcher_update},
    {"install_launcher_update", Arg::None, install_launcher_update},
}};

// The value of `key` in the call's argument object, read by `read`. Other keys are skipped.
template <class T, class Read>
std::expected<T, std::string> decode_arg(std::string_view command, const std::string& args_json,
                                         std::string_view key, Read read) {
    // The outcome has two levels: the outer expected fails on bad JSON or a value of the wrong
    // type, and the inner optional is empty when the key is absent.
    auto value = json::decode_map_entry<T>(args_json, key, read);
    if (!value)
        return std::unexpected("invalid argument \"" + std::string(key) + "\" of command " +
                               std::string(command) + ": " + value.error());
    if (!*value)
        return std::unexpected("command " + std::string(command) + " is missing the argument \"" +
                               std::string(key) + "\"");
    return std::move(**value);
}

void run(const CommandContext& ctx, const Command& c, const std::string& args_json, Reply reply) {
    switch (c.arg) {
        case Arg::None:
            return c.run_none(ctx, std::move(reply));
        case Arg::Path: {
            auto path = decode_arg<std::string>(c.name, args_json, "path", json::read_string);
            if (!path) return reply.reject(std::move(path.error()));
            // The system would read such a path only up to the NUL, and act on another folder.
            if (path->find('\0') != std::string::npos)
                return reply.reject("invalid argument \"path\" of command " + std::string(c.name) +
                                    ": a path cannot contain the NUL character");
            return c.run_path(ctx, std::move(*path), std::move(reply));
        }
        case Arg::Repair: {
            auto repair = decode_arg<bool>(c.name, args_json, "repair", json::read_bool);
            if (!repair) return reply.reject(std::move(repair.error()));
            return c.run_repair(ctx, *repair, std::move(reply));
        }
    }
}

}  // namespace

bool dispatch(const CommandContext& ctx, std::string_view command, std::string args_json,
              Reply& reply) {
    for (const Command& c : COMMANDS) {
        if (c.name != command) continue;
        // ctx and the table entry are captured by reference: the entry is a static constant and
        // the context outlives every task.
        ctx.spawn([&ctx, &c, args = std::move(args_json), r = std::move(reply)]() mutable {
            run(ctx, c, args, std::move(r));
        });
        return true;
    }
    return false;
}

bool dispatch_command(const shell::AppHandle& app, shell::Invocation& call) {
    // Lives as long as the process, like the application it reaches.
    static const AppCommandContext* const context = new AppCommandContext(app);
    return dispatch(*context, call.command, std::move(call.args_json), call.responder);
}

}  // namespace qhv::launcher
