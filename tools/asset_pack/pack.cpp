#include "pack.hpp"

#include <algorithm>

#include "qhv/base/digest.hpp"
#include "qhv/base/files.hpp"

namespace qhv::tools {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string read_whole(const std::filesystem::path& p, std::string& error) {
    auto bytes = qhv::read_file(p);
    if (!bytes) {
        error = "cannot read " + p.string();
        return {};
    }
    return bytes->str();
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += {ALPHABET[(v >> 18) & 63], ALPHABET[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += {ALPHABET[(v >> 18) & 63], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], '='};
    }
    return out;
}

std::string sha256_source(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    const Digest digest = hash.finish();
    return "'sha256-" +
           base64_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) + "'";
}

std::vector<HashSource> inline_hash_sources(std::string_view html) {
    const std::string folded = lower(html);
    std::vector<HashSource> out;
    std::size_t pos = 0;
    for (;;) {
        const auto script = folded.find("<script", pos);
        const auto style = folded.find("<style", pos);
        const auto open = std::min(script, style);
        if (open == std::string::npos) return out;
        const bool is_script = open == script;
        const auto tag_end = folded.find('>', open);
        if (tag_end == std::string::npos) return out;
        const std::string close = is_script ? "</script" : "</style";
        const auto body_end = folded.find(close, tag_end + 1);
        if (body_end == std::string::npos) return out;
        const std::string_view attributes(folded.data() + open, tag_end - open);
        const bool external = is_script && (attributes.find(" src=") != std::string_view::npos ||
                                            attributes.find("\tsrc=") != std::string_view::npos ||
                                            attributes.find("\nsrc=") != std::string_view::npos);
        if (!external) {
            out.push_back({is_script ? HashSource::Kind::Script : HashSource::Kind::Style,
                           sha256_source(html.substr(tag_end + 1, body_end - tag_end - 1))});
        }
        pos = body_end + close.size();
    }
}

std::expected<PackedFolder, std::string> pack_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        auto rel = std::filesystem::relative(it->path(), folder, ec).generic_string();
        files.emplace_back("/" + rel, it->path());
    }
    if (ec) return std::unexpected("cannot list " + folder.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());

    PackedFolder packed;
    for (const auto& [path, file] : files) {
        std::string error;
        const std::string plain = read_whole(file, error);
        if (!error.empty()) return std::unexpected(error);
        std::string compressed = brotli_encode(plain);
        if (compressed.empty()) return std::unexpected("cannot compress " + file.string());
        if (ends_with(path, ".js") || ends_with(path, ".mjs"))
            packed.script_hash_sources.push_back(sha256_source(plain));
        if (ends_with(path, ".html") || ends_with(path, ".htm"))
            packed.inline_hash_sources[path] = inline_hash_sources(plain);
        packed.assets.push_back({path, std::move(compressed)});
    }
    return packed;
}

std::string render_table_source(const PackedFolder& packed, std::string_view function) {
    static constexpr char HEX[] = "0123456789abcdef";
    auto quote = [](std::string_view s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    const auto split = function.rfind("::");
    const std::string_view ns = split == std::string_view::npos ? "" : function.substr(0, split);
    const std::string_view name =
        split == std::string_view::npos ? function : function.substr(split + 2);

    std::string s =
        "// Generated by qhv-asset-pack from the front-end folder; do not edit.\n"
        "#include <cstdint>\n\n#include \"qhv/shell/assets.hpp\"\n\nnamespace {\n";
    for (std::size_t i = 0; i < packed.assets.size(); ++i) {
        s += "const std::uint8_t ASSET_" + std::to_string(i) + "[] = {";
        std::size_t n = 0;
        for (unsigned char c : packed.assets[i].compressed) {
            s += (n++ % 16 == 0) ? "\n    " : " ";
            s += {'0', 'x', HEX[c >> 4], HEX[c & 15], ','};
        }
        s += "\n};\n";
    }
    s += "}  // namespace\n\n";
    if (!ns.empty()) s += "namespace " + std::string(ns) + " {\n\n";
    s += "qhv::shell::AssetTable " + std::string(name) +
         "() {\n    return qhv::shell::AssetTable(\n        {\n";
    for (std::size_t i = 0; i < packed.assets.size(); ++i)
        s += "            {" + quote(packed.assets[i].path) + ", {ASSET_" + std::to_string(i) +
             ", sizeof ASSET_" + std::to_string(i) + "}},\n";
    s += "        },\n        {\n";
    for (const auto& h : packed.script_hash_sources) s += "            " + quote(h) + ",\n";
    s += "        },\n        {\n";
    for (const auto& [page, sources] : packed.inline_hash_sources) {
        s += "            {" + quote(page) + ", {";
        for (const auto& h : sources)
            s += std::string("{qhv::shell::CspHashSource::Kind::") +
                 (h.kind == HashSource::Kind::Script ? "Script" : "Style") + ", " + quote(h.value) +
                 "}, ";
        s += "}},\n";
    }
    s += "        });\n}\n";
    if (!ns.empty()) s += "\n}  // namespace " + std::string(ns) + "\n";
    return s;
}

}  // namespace qhv::tools
