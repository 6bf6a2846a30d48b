// The page's access list: which shell commands a page may call, from which window and origin,
// and the scopes that narrow a command's arguments.
//
// Commands of the shell and its plugins are named "<plugin>:<command>" ("dialog:open",
// "opener:open_url"); the shell's own core set is "core:<group>:<command>"
// ("core:event:listen"). The application's own commands carry no ':' and are never checked
// against this list.
//
// Pure data and pure checks; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qhv::shell {

// The calling page is one of the application's embedded pages, served by the shell.
struct LocalOrigin {};
// The calling page's address matches this pattern ('*' matches any run of characters).
struct RemoteOrigin {
    std::string pattern;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
    std::optional<std::uint32_t> scope;
    std::vector<std::string> windows;   // window-label patterns
    std::vector<std::string> webviews;  // web-view label patterns
    GrantOrigin origin;
};

// A scope entry: the URL opener's record {"url": <address>}, compared exactly.
struct ScopeEntry {
    std::string url;
};

struct CommandScope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;
};

struct PageCapability {
    std::map<std::string, std::vector<CommandGrant>> granted;  // by command identifier
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint32_t, CommandScope> scopes;
    std::map<std::string, CommandScope> global_scopes;  // by command identifier
};

// Who makes a call: the labels of its window and web view, and its page.
struct Caller {
    std::string window;
    std::string webview;
    bool local = false;  // the page is an embedded page of the shell's own scheme
    std::string url;     // the page's address
};

// Allowed, or "Command {} not allowed by ACL".
std::expected<void, std::string> authorize_command(const PageCapability& capability,
                                                   std::string_view command, const Caller& caller);

// authorize_command, then the address against the scopes of the matching grants and the
// command's global scope: allowed only when an allow entry names it exactly and no deny entry
// does; else "Not allowed to open url {}".
std::expected<void, std::string> authorize_url(const PageCapability& capability,
                                               std::string_view command, const Caller& caller,
                                               std::string_view url);

// '*' matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qhv::shell
