/*
 * Holds the shell's bundled assets as Brotli-compressed bodies keyed by path, and decodes a body
 * only when it is asked for. serve_asset normalizes a request path, tries a fixed list of
 * candidates through get_asset, and labels the hit with content_type_for. Alongside the bodies the
 * table keeps Content-Security-Policy hash sources: script hashes shared by every page, and inline
 * hashes per page. csp_hash_sources gathers these for one page, and page_policy merges them into a
 * policy's script-src and style-src directives.
 */
#include "qhv/shell/assets.hpp"

#include <array>

namespace qhv::shell {

AssetTable::AssetTable(std::vector<Entry> entries, std::vector<std::string> script_hash_sources,
                       std::map<std::string, std::vector<CspHashSource>> inline_hash_sources)
    : script_hash_sources_(std::move(script_hash_sources)),
      inline_hash_sources_(inline_hash_sources.begin(), inline_hash_sources.end()) {
    // Each entry's path is moved into the key, and the body is stored as given, still compressed.
    for (auto& e : entries) entries_.emplace(std::move(e.path), e.body);
}

std::optional<std::string> AssetTable::get_asset(std::string_view path) const {
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    // Decodes on every call and caches nothing; a body that fails to decode reads as absent, the
    // same as an unknown path.
    return brotli_decode(it->second);
}

std::vector<std::pair<std::string, std::span<const std::uint8_t>>> AssetTable::list_assets() const {
    // Pairs each path with its still-compressed bytes, so listing decodes nothing.
    return {entries_.begin(), entries_.end()};
}

std::vector<CspHashSource> AssetTable::csp_hash_sources(std::string_view page) const {
    std::vector<CspHashSource> out;
    // The page's own inline hashes come first, then every shared script hash as a Script source;
    // an unknown page gets only the shared ones.
    if (auto it = inline_hash_sources_.find(page); it != inline_hash_sources_.end())
        out = it->second;
    for (const auto& s : script_hash_sources_) out.push_back({CspHashSource::Kind::Script, s});
    return out;
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                                    std::string_view request_path) {
    while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
    // Any run of leading slashes collapses to one, so "//app" and "app" both become "/app".
    const std::string path = "/" + std::string(request_path);
    // For "/app" the tries are "/app", "/app.html", "/app/index.html" and last "/index.html", so a
    // path that matches nothing falls back to the root page; the error comes only when even that
    // is missing.
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                                "/index.html"};
    for (const auto& candidate : candidates) {
        if (auto body = table.get_asset(candidate))
            return ServedAsset{candidate, std::move(*body), content_type_for(candidate)};
    }
    return std::unexpected("asset not found: " + path);
}

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // Only a dot after the last slash starts an extension: "/a.b/c" has none and "/x.tar.gz"
    // yields ".gz". The match is case-sensitive, so ".PNG" gets the default type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        auto ext = path.substr(dot);
        for (const auto& [e, type] : types)
            if (e == ext) return std::string(type);
    }
    return "application/octet-stream";
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view directive_name(std::string_view d) { return d.substr(0, d.find(' ')); }

}  // namespace

std::string page_policy(std::string_view policy, std::span<const CspHashSource> sources) {
    std::vector<std::string> directives;
    // Looping while start <= size keeps the text after the last ';' as a directive; empty pieces
    // from ";;" or a trailing ';' are trimmed away, and an empty policy yields no directives.
    for (std::size_t start = 0; start <= policy.size();) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        if (auto d = trim(policy.substr(start, end - start)); !d.empty())
            directives.emplace_back(d);
        start = end + 1;
    }
    auto add = [&](std::string_view name, CspHashSource::Kind kind) {
        std::string extra;
        for (const auto& s : sources)
            if (s.kind == kind) extra += " " + s.value;
        // A kind with no sources leaves the policy as it is, so a directive is never created
        // empty.
        if (extra.empty()) return;
        for (auto& d : directives)
            if (directive_name(d) == name) {
                d += extra;
                return;
            }
        // Without its own directive the kind falls back to default-src; keep those sources.
        std::string made(name);
        for (const auto& d : directives)
            if (directive_name(d) == "default-src") made += d.substr(directive_name(d).size());
        directives.push_back(made + extra);
    };
    add("script-src", CspHashSource::Kind::Script);
    add("style-src", CspHashSource::Kind::Style);

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

}  // namespace qhv::shell
