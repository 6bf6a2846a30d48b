/*
 * Tests semantic versions: strict parsing, printing back, and two orderings. compare follows plain
 * precedence, so build metadata has no effect on it. compare_with_build also ranks build metadata,
 * so two versions that differ only in build still have an order. Each ordering is checked along a
 * chain where every element must rank below the next.
 */
#include "qhv/shell/semver.hpp"

#include <gtest/gtest.h>

namespace qhv::shell {
namespace {

// The refused cases show the rules: three numeric parts, no leading zero in a number or a numeric
// pre-release identifier, no empty identifier, and no 'v' prefix.
TEST(SemVer, ParsesStrictly) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"0.3.7", true},       {"1.2.3-rc.1+build.5", true}, {"10.20.30", true}, {"1.2", false},
        {"01.2.3", false},     {"1.2.3-01", false},          {"1.2.3-", false},  {"v1.2.3", false},
        {"1.2.3+a..b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = SemVer::parse(c.text);
        EXPECT_EQ(v.has_value(), c.ok);
        if (v) {
            // A version that parses prints back to exactly its input text.
            EXPECT_EQ(v->to_string(), c.text);
        }
    }
    // The error quotes the input and names the expected form.
    EXPECT_EQ(SemVer::parse("1.2").error(),
              "invalid semantic version \"1.2\": expected major.minor.patch");
}

TEST(SemVer, OrdersByPrecedence) {
    // Each one ranks below the next (semver.org's own example chain, then more).
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0"};
    // Only neighbours are compared; i + 1 < size stops before the last element, which has no next
    // one.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        SCOPED_TRACE(chain[i]);
        EXPECT_EQ(compare(*SemVer::parse(chain[i]), *SemVer::parse(chain[i + 1])),
                  std::strong_ordering::less);
    }
    // Plain precedence ignores build metadata, so +a and +b are equal.
    EXPECT_EQ(compare(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")),
              std::strong_ordering::equal);
}

// From the chain: a pre-release stays below the release whatever its build, and no build ranks
// below any build. Numeric identifiers compare by value (+2 below +10), and "01" ranks below "1".
// More identifiers rank higher (+10 below +10.a), and numbers rank below letters.
TEST(SemVer, BuildMetadataBreaksTiesForOffers) {
    // Each one ranks below the next.
    const char* chain[] = {"1.0.0-rc.1+z", "1.0.0",   "1.0.0+01",  "1.0.0+1", "1.0.0+2", "1.0.0+10",
                           "1.0.0+10.a",   "1.0.0+a", "1.0.0+a-b", "1.0.0+b", "1.0.1"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        SCOPED_TRACE(chain[i]);
        EXPECT_EQ(compare_with_build(*SemVer::parse(chain[i]), *SemVer::parse(chain[i + 1])),
                  std::strong_ordering::less);
        // Both directions are checked, so the ordering is shown to be antisymmetric as well as
        // increasing.
        EXPECT_EQ(compare_with_build(*SemVer::parse(chain[i + 1]), *SemVer::parse(chain[i])),
                  std::strong_ordering::greater);
    }
    // Identical builds compare equal.
    EXPECT_EQ(compare_with_build(*SemVer::parse("1.0.0+a.1"), *SemVer::parse("1.0.0+a.1")),
              std::strong_ordering::equal);
}

}  // namespace
}  // namespace qhv::shell
