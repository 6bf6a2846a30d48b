/*
 * Tests command and URL authorization against one sample PageCapability, along with the glob
 * matching that the window and origin patterns rely on. Each case states the expected verdict, and
 * refusals must carry the exact message that authorize_command or authorize_url returns.
 */
#include "qhv/shell/capability.hpp"

#include <gtest/gtest.h>

namespace qhv::shell {
namespace {

// "core:event:listen" is granted to windows matching "ma*", but the denied entry for "mallet"
// takes precedence. "opener:open_url" is tied to scope 1, whose first list allows a, b and c and
// whose second list denies c.
PageCapability sample() {
    PageCapability c;
    c.granted["dialog:open"] = {{std::nullopt, {"main"}, {}, LocalOrigin{}}};
    c.granted["core:event:listen"] = {{std::nullopt, {"ma*"}, {}, LocalOrigin{}}};
    c.granted["core:app:name"] = {{std::nullopt, {}, {"side"}, RemoteOrigin{"https://site.org/*"}}};
    c.granted["opener:open_url"] = {{1, {"main"}, {}, LocalOrigin{}}};
    c.denied["core:event:listen"] = {{std::nullopt, {"mallet"}, {}, LocalOrigin{}}};
    c.scopes[1] = {{{"https://a.org/x"}, {"https://b.org/"}, {"https://c.org/"}},
                   {{"https://c.org/"}}};
    return c;
}

// MAIN is the local page, and FRAME is the same window showing a remote address, which the
// local-origin grants do not cover.
const Caller MAIN{"main", "main", true, "qhv://localhost/index.html"};
const Caller FRAME{"main", "main", false, "https://site.org/launcher/"};

// A grant needs both a matching window pattern and a matching origin kind, and a denial overrides
// a grant. "core:app:name" matches through the entry's second list, against the caller's second
// field "side", and its remote origin is glob-matched against the caller's URL.
TEST(AuthorizeCommand, NeedsAMatchingWindowAndOrigin) {
    const auto c = sample();
    struct Case {
        const char* command;
        Caller caller;
        bool allowed;
    } cases[] = {
        {"dialog:open", MAIN, true},
        {"dialog:open", {"other", "other", true, "qhv://localhost/"}, false},
        {"dialog:open", FRAME, false},
        {"dialog:save", MAIN, false},
        {"updater:check", MAIN, false},
        {"core:event:listen", {"mars", "mars", true, "qhv://localhost/"}, true},
        {"core:event:listen", {"mallet", "mallet", true, "qhv://localhost/"}, false},  // denied
        {"core:app:name", {"x", "side", false, "https://site.org/a"}, true},
        {"core:app:name", {"x", "side", false, "https://evil.org/a"}, false},
        {"core:app:name", {"x", "side", true, "qhv://localhost/"}, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.command) + " from " + t.caller.window);
        auto got = authorize_command(c, t.command, t.caller);
        EXPECT_EQ(got.has_value(), t.allowed);
        if (!t.allowed) {
            EXPECT_EQ(got.error(), "Command " + std::string(t.command) + " not allowed by ACL");
        }
    }
}

// Addresses must equal a scope entry exactly, with no prefix or trailing-slash leeway, and a
// denied entry beats an allowed one. A caller that fails the command grant gets the ACL message
// before any URL is checked.
TEST(AuthorizeUrl, AllowsExactlyTheScopedAddresses) {
    const auto c = sample();
    struct Case {
        const char* url;
        const char* refusal;  // nullptr: allowed
    } cases[] = {
        {"https://a.org/x", nullptr},
        {"https://b.org/", nullptr},
        {"https://a.org/x/", "Not allowed to open url https://a.org/x/"},
        {"https://a.org/", "Not allowed to open url https://a.org/"},
        {"https://c.org/", "Not allowed to open url https://c.org/"},  // also denied
        {"", "Not allowed to open url "},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.url);
        auto got = authorize_url(c, "opener:open_url", MAIN, t.url);
        if (!t.refusal) {
            EXPECT_TRUE(got);
        } else {
            EXPECT_EQ(got.error(), t.refusal);
        }
    }
    EXPECT_EQ(authorize_url(c, "opener:open_url", FRAME, "https://a.org/x").error(),
              "Command opener:open_url not allowed by ACL");
}

// A star matches any run of characters, including an empty one ("a*b" against "ab"), and the
// pattern must cover the whole text.
TEST(GlobMatch, StarMatchesAnyRun) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "mainx", false},
        {"*", "", true},
        {"m*n", "main", true},
        {"m*n", "mains", false},
        {"*a*a*", "banana", true},
        {"https://*.org/*", "https://x.org/y", true},
        {"a*b", "ab", true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.pattern) + " ~ " + t.text);
        EXPECT_EQ(glob_match(t.pattern, t.text), t.match);
    }
}

}  // namespace
}  // namespace qhv::shell
