// Semantic versions (semver.org 2.0.0): strict parsing and precedence. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qhv::shell {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers after '-', empty when none
    std::string build;  // after '+'; ignored by precedence

    // The error names the text and what is wrong with it.
    static std::expected<SemVer, std::string> parse(std::string_view text);
    std::string to_string() const;
};

// Precedence order; build metadata does not take part.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
// Precedence, then build metadata, so that distinct versions never tie: none ranks first;
// then identifier by identifier, numeric ones by value (ties by their text) and below
// alphanumeric ones, which compare in ASCII order; a list that is a prefix of the other
// ranks first. The order in which update offers are compared.
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

}  // namespace qhv::shell
