// Steam library detection: libraryfolders.vdf names the libraries of a root, and each
// library's app manifests name the installed games' folders.
#include "qhv/steam.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "qhv/base/files.hpp"
#include "qhv/base/unicode.hpp"
#include "qhv/error.hpp"

namespace qhv {
namespace {

// Each is joined to the home folder and scanned in this order. When steam_candidates drops
// repeated folders, the one kept comes from the earliest root.
constexpr std::string_view STEAM_ROOTS[] = {
    "Library/Application Support/Steam",
    ".steam/steam",
    ".local/share/Steam",
};

// Steam's own files are a few kilobytes; a larger one is not one of them.
constexpr std::size_t STEAM_FILE_MAX_BYTES = 16 * 1024 * 1024;

// The whole of a regular file as UTF-8 text. A FIFO or device named like a Steam file
// must not block or stream forever.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    // A file that read_file refuses, such as one that is not regular or is over the limit, gives
    // no text. So does content that is not valid UTF-8. Callers then skip the file rather than
    // parse it.
    auto bytes = read_file(path, {.max_bytes = STEAM_FILE_MAX_BYTES, .regular_only = true});
    if (!bytes || !unicode::is_valid_utf8(bytes->view())) return std::nullopt;
    return bytes->str();
}

// Each child of "libraryfolders" names a library either through its "path" value or, in the flat
// form, through its own text. The root itself is added last, so it is scanned even when this file
// is missing. Repeats are then removed by folder_key, keeping the first. For example, if the file
// lists "/h/Steam/" and the root is "/h/steam", both keys are "/h/steam", and the root's own copy
// is dropped.
std::vector<std::filesystem::path> library_folders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> libs;
    if (auto text = read_utf8_file(root / "steamapps" / "libraryfolders.vdf")) {
        const VdfNode top = parse_vdf(*text);
        // vdf_get compares keys ignoring ASCII case, so "LibraryFolders" is found as well.
        if (const VdfNode* folders = vdf_get(top, "libraryfolders"); folders && folders->map()) {
            for (const auto& [key, child] : *folders->map()) {
                const VdfNode* path = vdf_get(child, "path");
                if (path && path->text())
                    libs.emplace_back(*path->text());
                else if (child.text())
                    libs.emplace_back(*child.text());
            }
        }
    }
    libs.push_back(root);
    std::unordered_set<std::string> seen;
    std::erase_if(
        libs, [&](const std::filesystem::path& p) { return !seen.insert(folder_key(p)).second; });
    return libs;
}

// ASCII letters are lowered and every other byte is dropped, spaces, punctuation and non-ASCII
// included. Case and spacing in a name therefore don't matter. A name that contains the first
// string but also either of the other two is rejected.
bool name_matches(std::string_view name) {
    std::string folded;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            folded.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            folded.push_back(c);
    }
    return folded.find("quorvalen") != std::string::npos &&
           folded.find("quorvalen2") == std::string::npos &&
           folded.find("gloamward") == std::string::npos;
}

// exact is set when the manifest's appid equals the one asked for. folder is the install folder
// under that library's steamapps/common.
struct Match {
    bool exact;
    std::filesystem::path folder;
};

// The matching manifests of one library, in listing order.
void scan_library(const std::filesystem::path& library, std::string_view app_id,
                  std::vector<Match>& out) {
    const std::filesystem::path steamapps = library / "steamapps";
    DIR* dir = ::opendir(steamapps.c_str());
    if (!dir) return;
    for (;;) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;  // the end, or a listing error: either way this folder is done
        // The lossy name is only used for the name tests. The file is opened with the raw d_name,
        // so a name with invalid bytes still reaches the right file.
        const std::string name = unicode::lossy_utf8(entry->d_name);
        if (!name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
        const auto text = read_utf8_file(steamapps / entry->d_name);
        if (!text) continue;
        const VdfNode manifest = parse_vdf(*text);
        const VdfNode* app = vdf_get(manifest, "AppState");
        if (!app) continue;
        const VdfNode* dir_node = vdf_get(*app, "installdir");
        // An empty installdir would make the folder steamapps/common itself, so such manifests are
        // skipped.
        if (!dir_node || !dir_node->text() || dir_node->text()->empty()) continue;
        const VdfNode* id = vdf_get(*app, "appid");
        // An exact appid match skips the name test. Otherwise a missing name is tested as empty
        // text, which never contains the required string.
        const bool exact = id && id->text() && *id->text() == app_id;
        if (!exact) {
            const VdfNode* name_node = vdf_get(*app, "name");
            if (!name_matches(name_node && name_node->text() ? *name_node->text()
                                                             : std::string_view{}))
                continue;
        }
        out.push_back({exact, steamapps / "common" / *dir_node->text()});
    }
    ::closedir(dir);
}

}  // namespace

// Every enumerator has a case; the empty return only covers a value outside them.
std::string_view store_name(Store store) {
    switch (store) {
        case Store::gog:
            return "gog";
        case Store::steam:
            return "steam";
        case Store::folder:
            return "folder";
    }
    return {};
}

// Tries each store through store_name, so it is its exact inverse. "Steam" or any unknown name
// gives none.
std::optional<Store> parse_store(std::string_view name) {
    for (Store s : {Store::gog, Store::steam, Store::folder})
        if (store_name(s) == name) return s;
    return std::nullopt;
}

// For example, "/Games\\Steam//" becomes "/Games/Steam//", then "/Games/Steam", then
// "/games/steam". A root of "/" ends up as an empty key.
std::string folder_key(const std::filesystem::path& folder) {
    std::string key = display_path(folder);
    std::replace(key.begin(), key.end(), '\\', '/');
    while (!key.empty() && key.back() == '/') key.pop_back();
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::vector<std::filesystem::path> scan_steam_root(const std::filesystem::path& root,
                                                   std::string_view app_id) {
    std::vector<Match> matches;
    for (const auto& library : library_folders(root)) scan_library(library, app_id, matches);
    // The stable partition puts exact appid matches first. Within each group it keeps library
    // order and then listing order.
    std::stable_partition(matches.begin(), matches.end(), [](const Match& m) { return m.exact; });
    std::vector<std::filesystem::path> folders;
    folders.reserve(matches.size());
    for (auto& m : matches) folders.push_back(std::move(m.folder));
    return folders;
}

// A folder reached from more than one root is kept once, at its first position. Each candidate is
// a Steam candidate.
std::vector<Candidate> steam_candidates(const std::filesystem::path& home,
                                        std::string_view app_id) {
    std::vector<Candidate> out;
    std::unordered_set<std::string> seen;
    for (std::string_view root : STEAM_ROOTS) {
        for (auto& folder : scan_steam_root(home / root, app_id)) {
            if (seen.insert(folder_key(folder)).second)
                out.push_back({Store::steam, std::move(folder)});
        }
    }
    return out;
}

std::vector<Candidate> steam_candidates(std::string_view app_id) {
    const char* home = std::getenv("HOME");
    // Without HOME the path is empty, so the roots are taken relative to the current folder.
    return steam_candidates(home ? std::filesystem::path(home) : std::filesystem::path(), app_id);
}

}  // namespace qhv
