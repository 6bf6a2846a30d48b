// The global page API: what a page of the shell finds in place before its own scripts run,
// when ShellConfig::global_page_api is on. Injected at document start in the top frame only.
//
//   window.__QHV__                       frozen, as is each namespace
//     .core.invoke(cmd, args)            -> Promise of the JSON answer; rejects with an Error
//                                           whose message is the error text
//     .core.listen(event, handler)       -> Promise of unlisten(), settled once registered;
//                                           handler({event, id, payload})
//     .dialog.open({directory, title})   -> Promise of the chosen path, or null
//     .opener.openUrl(url)               -> Promise of null ("opener:open_url", scoped)
//     .updater.check(), .download(), .install(), .downloadAndInstall()
//
// invoke sends application commands by their bare name ("get_status") and shell commands as
// "<plugin>:<command>" (see capability.hpp). Events sent by AppHandle::emit reach every web
// view; the window's native focus is sent to its own page as FOCUS_EVENT, payload null.
//
// The page talks to a relay in the isolated script world SCRIPT_WORLD through DOM events with
// JSON-string details; only that world holds the message handler, so a page in a frame (the
// news panel) reaches no command at all. A call travels as one JSON text written by the page's
// script, and its answer as one JSON text that the script parses in the page's world: names
// keep their whole length and answers their key order. A call whose arguments cannot be
// written as JSON fails at once with the reason; every other call is answered.
//
// The top frame shows the shell's pages only: a load of any other address there is stopped
// before its request, and events go only to the shell's own pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qhv::shell {

inline constexpr std::string_view PAGE_API_GLOBAL = "__QHV__";
inline constexpr std::string_view FOCUS_EVENT = "window-focus";
inline constexpr std::string_view SCRIPT_WORLD = "shell";
// The shell's scheme; embedded pages are served as qhv://localhost/<path>.
inline constexpr std::string_view ASSET_SCHEME = "qhv";
inline constexpr std::string_view ASSET_ORIGIN = "qhv://localhost";

// The four namespace scripts: core, dialog, opener, updater. The shell wraps them into one
// script that builds and freezes the global object.
std::vector<std::string> default_page_api_scripts();

}  // namespace qhv::shell
