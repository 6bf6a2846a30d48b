// Valve's key/value text, read leniently: Steam files are not ours, so whatever is
// malformed is dropped rather than reported.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qhv/steam.hpp"

namespace qhv {
namespace {

// Only '"', '{', '}' and '/' mean anything outside quotes; the text is UTF-8, so walking
// bytes never mistakes part of a multi-byte character for one of them.
std::vector<VdfToken> tokenize(std::string_view s) {
    std::vector<VdfToken> tokens;
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (c == '"') {
            std::string text;
            ++i;
            while (i < n && s[i] != '"') {
                if (s[i] == '\\') {
                    ++i;
                    if (i == n) break;  // a lone backslash at the very end is dropped
                    const char e = s[i];
                    text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                } else {
                    text.push_back(s[i]);
                }
                ++i;
            }
            ++i;  // the closing quote, or past the end
            tokens.push_back({VdfToken::Kind::Text, std::move(text)});
        } else if (c == '{') {
            tokens.push_back({VdfToken::Kind::Open, {}});
            ++i;
        } else if (c == '}') {
            tokens.push_back({VdfToken::Kind::Close, {}});
            ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            const std::size_t lf = s.find('\n', i + 2);
            i = lf == std::string_view::npos ? n : lf + 1;
        } else {
            ++i;  // a single '/' and everything else
        }
    }
    return tokens;
}

// Steam's own files nest a handful of levels; a file nested deeper than this is damaged or
// hostile, and following it would exhaust the stack.
constexpr std::size_t MAX_VDF_DEPTH = 128;

// Consumes one level the way building it would, without recursion.
void skip_level(std::span<const VdfToken> tokens, std::size_t& pos) {
    std::size_t depth = 1;
    while (pos < tokens.size() && depth > 0) {
        const VdfToken& key = tokens[pos++];
        if (key.kind == VdfToken::Kind::Open) continue;
        if (key.kind == VdfToken::Kind::Close) {
            --depth;
            continue;
        }
        if (pos == tokens.size()) return;
        const VdfToken& next = tokens[pos++];
        if (next.kind == VdfToken::Kind::Close)
            --depth;
        else if (next.kind == VdfToken::Kind::Open)
            ++depth;
    }
}

VdfNode::Map build_level(std::span<const VdfToken> tokens, std::size_t& pos, std::size_t depth);

}  // namespace

VdfNode::Map build_vdf_tree(std::span<const VdfToken> tokens, std::size_t& pos) {
    return build_level(tokens, pos, 0);
}

namespace {

VdfNode::Map build_level(std::span<const VdfToken> tokens, std::size_t& pos, std::size_t depth) {
    VdfNode::Map level;
    while (pos < tokens.size()) {
        const VdfToken& key = tokens[pos++];
        if (key.kind == VdfToken::Kind::Open) continue;  // its closing brace ends this level
        if (key.kind == VdfToken::Kind::Close) break;
        if (pos == tokens.size()) break;
        const VdfToken& next = tokens[pos++];
        if (next.kind == VdfToken::Kind::Close) break;
        VdfNode value;
        if (next.kind == VdfToken::Kind::Open) {
            if (depth + 1 < MAX_VDF_DEPTH) {
                value.value = build_level(tokens, pos, depth + 1);
            } else {
                skip_level(tokens, pos);  // kept as an empty block
                value.value = VdfNode::Map{};
            }
        } else {
            value.value = next.text;
        }
        level.insert_or_assign(key.text, std::move(value));
    }
    return level;
}

}  // namespace

VdfNode parse_vdf(std::string_view text) {
    const std::vector<VdfToken> tokens = tokenize(text);
    std::size_t pos = 0;
    return VdfNode{build_vdf_tree(tokens, pos)};
}

const VdfNode* vdf_get(const VdfNode& node, std::string_view key) {
    const VdfNode::Map* map = node.map();
    if (!map) return nullptr;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [k, child] : *map) {
        if (k.size() != key.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < k.size() && equal; ++i) equal = lower(k[i]) == lower(key[i]);
        if (equal) return &child;
    }
    return nullptr;
}

}  // namespace qhv
