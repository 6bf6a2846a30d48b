// The embedded page files: a read-only table of Brotli-compressed bodies by path, with the
// content-security-policy hash sources of its scripts, and the rule by which the shell serves
// a web-view request from it.
//
// The table is built at compile time by tools/asset_pack; the bodies usually point at constant
// data of the executable. Read-only, so any thread may read it at the same time; each decoding
// uses buffers of its own. Bodies are trusted to be ours, but a body that does not decode is
// treated exactly like a missing one.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qhv::shell {

struct CspHashSource {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string value;  // "'sha256-<standard Base64>'"
};

class AssetTable {
public:
    struct Entry {
        std::string path;                    // "/app.js": one leading '/', compared byte for byte
        std::span<const std::uint8_t> body;  // Brotli stream; must outlive the table
    };

    AssetTable() = default;
    AssetTable(std::vector<Entry> entries, std::vector<std::string> script_hash_sources,
               std::map<std::string, std::vector<CspHashSource>> inline_hash_sources);

    // The plain bytes, decoded afresh; nothing for an unknown path or a body that is not one
    // complete Brotli stream.
    std::optional<std::string> get_asset(std::string_view path) const;
    // Every entry with its compressed body, in path order.
    std::vector<std::pair<std::string, std::span<const std::uint8_t>>> list_assets() const;
    // The page's inline hash sources, then every script hash source.
    std::vector<CspHashSource> csp_hash_sources(std::string_view page) const;

private:
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> entries_;
    std::vector<std::string> script_hash_sources_;
    std::map<std::string, std::vector<CspHashSource>, std::less<>> inline_hash_sources_;
};

// Brotli (RFC 7932) decoding, fed in pieces of at most 4096 bytes. Nothing on any decoding
// error, on input that ends before the stream does, and on bytes after its end.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed);

struct ServedAsset {
    std::string path;  // the table path that answered
    std::string body;
    std::string content_type;
};

// The serving rule: the request path with one leading '/', then with ".html" appended, then
// with "/index.html" appended, then "/index.html"; "asset not found: <path>" when all miss.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                                    std::string_view request_path);

// By extension: HTML, CSS, JavaScript and a few other web types; else application/octet-stream.
std::string content_type_for(std::string_view path);

// The policy with the script sources added to its script-src and the style sources to its
// style-src (a missing directive is made from default-src). Directives keep their order.
std::string page_policy(std::string_view policy, std::span<const CspHashSource> sources);

}  // namespace qhv::shell
