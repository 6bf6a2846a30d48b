/*
 * Parses, prints and orders semantic versions held in SemVer. parse cuts the build metadata at the
 * first '+', then the pre-release at the first '-' of what is left, then needs exactly three
 * numeric core parts, checking each piece with the identifier helpers below. compare orders by
 * major, minor and patch, then by pre-release, and ignores build metadata; compare_with_build
 * settles the ties left by compare using the build metadata.
 */
#include "qhv/shell/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace qhv::shell {
namespace {

// Only ASCII letters, digits and '-'.
bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// An empty string is not all digits, so an empty identifier never counts as numeric.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Always yields at least one part: "" gives one empty part, and "a..b" gives "a", "", "b".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// Dot-separated, non-empty identifiers; numeric ones without leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    for (auto part : split_dots(s)) {
        if (part.empty()) return false;
        for (char c : part)
            if (!is_ident_char(c)) return false;
        // numeric_rule is true only for the pre-release. "01" is refused there but accepted in
        // build metadata.
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    }
    return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    // "0" passes, but "00" and "07" do not. from_chars fails above 18446744073709551615, so that
    // overflow returns false.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    // The message quotes the whole input, not just the failing piece.
    auto fail = [&](const char* why) {
        return std::unexpected("invalid semantic version \"" + std::string(text) + "\": " + why);
    };
    SemVer v;
    std::string_view rest = text;
    // '+' is split off first, so a '-' inside build metadata stays there. For "1.0.0-a+b-c", build
    // is "b-c" and pre is "a".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = rest.substr(plus + 1);
        if (!valid_identifiers(v.build, false)) return fail("bad build metadata");
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = rest.substr(dash + 1);
        if (!valid_identifiers(v.pre, true)) return fail("bad pre-release");
        rest = rest.substr(0, dash);
    }
    auto core = split_dots(rest);
    if (core.size() != 3) return fail("expected major.minor.patch");
    if (!parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch))
        return fail("bad version number");
    return v;
}

// Numbers print without leading zeros, and empty parts are left out. So for any text parse
// accepts, this gives that text back.
std::string SemVer::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release ranks below the release itself.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    auto pa = split_dots(a.pre), pb = split_dots(b.pre);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        // A numeric identifier ranks below an alphanumeric one.
        bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
        if (na && nb) {
            // No leading zeros, so the longer number is the larger.
            if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) return c;
    }
    // With all shared identifiers equal, the longer list ranks higher: "alpha" < "alpha.1".
    return pa.size() <=> pb.size();
}

std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b) {
    if (auto c = compare(a, b); c != 0) return c;
    // This is the reverse of the pre-release rule: a version with no build metadata ranks below
    // one that has it.
    if (a.build.empty() || b.build.empty()) return b.build.empty() <=> a.build.empty();
    auto ba = split_dots(a.build), bb = split_dots(b.build);
    for (std::size_t i = 0; i < ba.size() && i < bb.size(); ++i) {
        const bool na = all_digits(ba[i]), nb = all_digits(bb[i]);
        if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
        if (na) {
            // Leading zeros are allowed here: compare the values first.
            auto va = ba[i].substr(std::min(ba[i].find_first_not_of('0'), ba[i].size()));
            auto vb = bb[i].substr(std::min(bb[i].find_first_not_of('0'), bb[i].size()));
            if (auto c = va.size() <=> vb.size(); c != 0) return c;
            if (auto c = va.compare(vb) <=> 0; c != 0) return c;
        }
        // Equal values are then ordered by their text. "007" against "7" compares '0' with '7' and
        // gives less.
        if (auto c = ba[i].compare(bb[i]) <=> 0; c != 0) return c;
    }
    return ba.size() <=> bb.size();
}

}  // namespace qhv::shell
