// The page's ten launcher commands.
//
// dispatch_command is the shell's command handler: on the main thread, it matches the name
// exactly against the table, starts the command as a task on the command pool and returns
// at once. In the task the one argument a command takes is decoded first (a missing key or
// a value of the wrong type fails before the body runs); then the body answers the call
// exactly once, with its JSON value or its error text. A fatal stop drops the answer.
#pragma once

#include <string>
#include <string_view>

#include "commands/context.hpp"
#include "qhv/shell/app.hpp"

namespace qhv::launcher {

using Reply = shell::Responder;

// The command bodies, each in the file of its group. They run on a command-pool thread
// and may pass `reply` on to other tasks of the same context.
// status.cpp
void get_status(const CommandContext& ctx, Reply reply);
void set_quorvalen_folder(const CommandContext& ctx, std::string path, Reply reply);
// launch.cpp
void set_install_dir(const CommandContext& ctx, std::string path, Reply reply);
void launch_game(const CommandContext& ctx, Reply reply);
// release_check.cpp
void release_hint(const CommandContext& ctx, Reply reply);
void check_update(const CommandContext& ctx, bool repair, Reply reply);
// install.cpp
void install(const CommandContext& ctx, bool repair, Reply reply);
// news.cpp
void news_page(const CommandContext& ctx, Reply reply);
// self_update.cpp
void check_launcher_update(const CommandContext& ctx, Reply reply);
void install_launcher_update(const CommandContext& ctx, Reply reply);

// True when `command` is one of the ten and its task has been started on ctx's command
// pool; false leaves the call (its responder untouched) to the shell's not-found answer.
bool dispatch(const CommandContext& ctx, std::string_view command, std::string args_json,
              Reply& reply);

// The shell's command handler over the application's own context.
bool dispatch_command(const shell::AppHandle& app, shell::Invocation& call);

}  // namespace qhv::launcher
