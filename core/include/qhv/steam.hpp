// Finding the classic game's copies in the current user's Steam libraries, and the reader
// of Steam's key/value text (the .vdf and .acf files).
//
// Nothing here fails or keeps state: unreadable or malformed Steam files simply yield
// nothing, and every call reads the files again. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qhv {

// Where a copy of the classic game comes from. Detection only yields `steam`; `gog` only
// comes back from the settings file, `folder` is a folder chosen by hand.
enum class Store { gog, steam, folder };

// "gog", "steam" or "folder".
std::string_view store_name(Store store);
// The inverse of store_name; exact text only.
std::optional<Store> parse_store(std::string_view name);

// A folder that may hold the classic game; not checked for existence.
struct Candidate {
    Store store = Store::steam;
    std::filesystem::path path;
};

// One node of a key/value text: a text, or a map ordered by the keys' bytes.
struct VdfNode {
    using Map = std::map<std::string, VdfNode>;
    std::variant<std::string, Map> value;

    const std::string* text() const { return std::get_if<std::string>(&value); }
    const Map* map() const { return std::get_if<Map>(&value); }
};

struct VdfToken {
    enum class Kind { Open, Close, Text };
    Kind kind = Kind::Text;
    std::string text;  // Text only
};

// Reads a key/value text; never fails, the result is always a map.
VdfNode parse_vdf(std::string_view text);
// Builds one level of the tree from tokens[pos...]; pos ends past what was used.
VdfNode::Map build_vdf_tree(std::span<const VdfToken> tokens, std::size_t& pos);
// The child whose key equals `key` ignoring ASCII case (the first such key in byte order);
// null for a text node or no match.
const VdfNode* vdf_get(const VdfNode& node, std::string_view key);

// The comparison key of a folder: display text, '\' as '/', no trailing '/', ASCII
// lower-cased. Two folders are the same when their keys are equal.
std::string folder_key(const std::filesystem::path& folder);

// The matching app folders of one Steam root, exact id matches first.
std::vector<std::filesystem::path> scan_steam_root(const std::filesystem::path& root,
                                                   std::string_view app_id);

// Every Steam copy of the classic game under the three per-user roots below HOME
// (relative to the working folder when HOME is unset or empty), duplicates dropped.
// `app_id` is the classic game's Steam application id, given by the launcher.
std::vector<Candidate> steam_candidates(std::string_view app_id);
std::vector<Candidate> steam_candidates(const std::filesystem::path& home, std::string_view app_id);

}  // namespace qhv
