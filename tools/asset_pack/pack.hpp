// The asset packer: reads a front-end folder, compresses every file with Brotli, takes the
// content-security-policy hash sources of its scripts and of the inline scripts and styles of
// its HTML pages, and renders the table as C++ source for qhv::shell::AssetTable.
//
// Runs at build time on our own files; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qhv::tools {

struct HashSource {
    enum class Kind { Script, Style };
    Kind kind;
    std::string value;  // "'sha256-<standard Base64>'"
};

struct PackedAsset {
    std::string path;        // "/app.js"
    std::string compressed;  // Brotli stream
};

struct PackedFolder {
    std::vector<PackedAsset> assets;               // path order
    std::vector<std::string> script_hash_sources;  // ".js" and ".mjs", path order
    std::map<std::string, std::vector<HashSource>> inline_hash_sources;  // by HTML page
};

// Brotli at the highest quality and the default window.
std::string brotli_encode(std::string_view plain);
std::string base64_encode(std::string_view bytes);
// "'sha256-" + Base64 of the SHA-256 of bytes + "'".
std::string sha256_source(std::string_view bytes);
// The hash sources of the inline <script> (without src) and <style> elements of a page.
std::vector<HashSource> inline_hash_sources(std::string_view html);

std::expected<PackedFolder, std::string> pack_folder(const std::filesystem::path& folder);

// C++ source defining `function` (qualified, e.g. "qhv::launcher::embedded_asset_table")
// returning the table.
std::string render_table_source(const PackedFolder& packed, std::string_view function);

}  // namespace qhv::tools
