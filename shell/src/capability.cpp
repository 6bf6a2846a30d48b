/*
 * Decides whether a page may run a command and, for commands that take a URL, whether it may use a
 * given URL. A grant applies to a caller when the caller's window or webview label matches one of
 * the grant's glob patterns and the origin kinds agree. authorize_command checks denials before
 * grants. authorize_url requires that check to pass, then consults the URL scopes reached through
 * the matching grants together with the command's global scope.
 */
#include "qhv/shell/capability.hpp"

#include <algorithm>

namespace qhv::shell {
namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, text); });
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
    bool place =
        any_match(grant.windows, caller.window) || any_match(grant.webviews, caller.webview);
    if (!place) return false;
    // A local grant fits only a local caller; a remote grant fits only a non-local caller whose
    // URL matches its pattern.
    if (std::holds_alternative<LocalOrigin>(grant.origin)) return caller.local;
    return !caller.local && glob_match(std::get<RemoteOrigin>(grant.origin).pattern, caller.url);
}

const std::vector<CommandGrant>* grants_of(
    const std::map<std::string, std::vector<CommandGrant>>& m, std::string_view command) {
    auto it = m.find(std::string(command));
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtrack point: linear enough for labels and URLs.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // A '*' records where it stands and where the text was, so a later mismatch can retry
            // with the star taking one more character: "a*c" against "abbc" retries at t=2 and t=3
            // before 'c' matches.
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::expected<void, std::string> authorize_command(const PageCapability& capability,
                                                   std::string_view command, const Caller& caller) {
    auto refused = [&] {
        return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
    };
    // A matching denial refuses even when a grant would also match; having no matching grant
    // refuses with the same message.
    if (auto denied = grants_of(capability.denied, command))
        for (const auto& g : *denied)
            if (grant_matches(g, caller)) return refused();
    if (auto granted = grants_of(capability.granted, command))
        for (const auto& g : *granted)
            if (grant_matches(g, caller)) return {};
    return refused();
}

std::expected<void, std::string> authorize_url(const PageCapability& capability,
                                               std::string_view command, const Caller& caller,
                                               std::string_view url) {
    if (auto ok = authorize_command(capability, command, caller); !ok) return ok;

    std::vector<const CommandScope*> scopes;
    // authorize_command succeeded, so some grant matched and the granted list exists here.
    for (const auto& g : *grants_of(capability.granted, command)) {
        if (!g.scope || !grant_matches(g, caller)) continue;
        if (auto it = capability.scopes.find(*g.scope); it != capability.scopes.end())
            scopes.push_back(&it->second);
    }
    if (auto it = capability.global_scopes.find(std::string(command));
        it != capability.global_scopes.end())
        scopes.push_back(&it->second);

    auto names = [&](const std::vector<ScopeEntry>& entries) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const ScopeEntry& e) { return e.url == url; });
    };
    bool allowed = false;
    for (const auto* s : scopes) {
        // A deny in any scope wins even over an allow from another scope; with no scopes at all,
        // nothing is allowed.
        if (names(s->deny)) return std::unexpected("Not allowed to open url " + std::string(url));
        allowed = allowed || names(s->allow);
    }
    if (!allowed) return std::unexpected("Not allowed to open url " + std::string(url));
    return {};
}

}  // namespace qhv::shell
