/*
 * Locates the per-user folders and reads and writes launcher.json. Folders come from HOME or the
 * password database and from the XDG variables. The JSON callbacks in read_found and
 * parse_settings switch on a field's position in FOUND_FIELDS or CONFIG_FIELDS. Reading is lenient
 * and falls back to an empty Config; saving runs under the settings lock and reports every failure
 * as text.
 */
#include "settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qhv/base/files.hpp"
#include "qhv/base/unicode.hpp"
#include "state.hpp"

namespace qhv::launcher {

namespace fs = std::filesystem;

namespace {

using json::Reader;
using JStatus = json::Status;

std::optional<fs::path> password_home() {
    // sysconf returns -1 when the system gives no bound, so 16384 bytes is the starting size then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small: 16384 becomes 32768 and the lookup is retried. Any
    // other error, or no entry, leaves `found` null.
    while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    // An entry with an empty home folder counts as none, just as an empty HOME does in home_dir.
    if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
}

// An XDG base folder: the variable when it holds an absolute path, else `fallback` below home.
std::optional<fs::path> xdg_dir(const char* variable, std::string_view fallback) {
    // A relative or empty value is ignored. The fallback then goes under home_dir, giving for
    // example /home/u/.local/share for data_dir.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}

// The index passed to read_found's callback is the position here: 0 store, 1 path, 2 marker.
constexpr json::FieldSpec FOUND_FIELDS[] = {{"store"}, {"path"}, {"marker"}};
constexpr json::RecordSpec FOUND_RECORD{"Found", FOUND_FIELDS};
// Both fields may be absent, and then stay nullopt; index 0 is quorvalen, 1 is install_dir.
constexpr json::FieldSpec CONFIG_FIELDS[] = {{"quorvalen", json::Presence::Optional},
                                             {"install_dir", json::Presence::Optional}};
constexpr json::RecordSpec CONFIG_RECORD{"Config", CONFIG_FIELDS};

JStatus read_path(Reader& r, fs::path& out) {
    std::string text;
    if (auto s = json::read_string(r, text); !s) return s;
    // The string's bytes become the path's native text unchanged.
    out = std::move(text);
    return {};
}

JStatus read_found(Reader& r, Found& found) {
    return json::read_record(r, FOUND_RECORD, [&](Reader& r2, std::size_t i) -> JStatus {
        switch (i) {
            case 0: {
                std::string name;
                if (auto s = json::read_string(r2, name); !s) return s;
                // A store name that parse_store does not know fails the whole record, with a
                // message such as unknown variant `name`.
                auto store = parse_store(name);
                if (!store)
                    return std::unexpected(json::Error{"unknown variant `" + name + "`", {}});
                found.store = *store;
                return {};
            }
            case 1:
                return read_path(r2, found.path);
            // Index 2, the marker.
            default:
                return read_path(r2, found.marker);
        }
    });
}

}  // namespace

std::optional<fs::path> home_dir() {
    // An empty HOME is treated as unset, so the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    return password_home();
}

std::optional<fs::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::expected<std::string, std::string> path_text(const fs::path& p) {
    // Checked on the native bytes: a Linux path may hold any bytes, but JSON text must be UTF-8.
    if (!unicode::is_valid_utf8(p.native())) return std::unexpected(std::string(INVALID_PATH_TEXT));
    return p.native();
}

std::expected<void, std::string> write_found(json::Writer& w, const Found& found) {
    // Both paths are converted before anything is written, so a failure adds nothing to `w`.
    auto path = path_text(found.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto marker = path_text(found.marker);
    if (!marker) return std::unexpected(std::move(marker.error()));
    w.begin_object();
    w.key("store").string(store_name(found.store));
    w.key("path").string(*path);
    w.key("marker").string(*marker);
    w.end_object();
    return {};
}

std::expected<std::string, std::string> settings_json(const Config& config) {
    json::Writer w(json::Writer::Style::Pretty);
    w.begin_object();
    w.key("quorvalen");
    // An absent value is written as null rather than omitted, so both keys always appear.
    if (config.quorvalen) {
        if (auto written = write_found(w, *config.quorvalen); !written)
            return std::unexpected(std::move(written.error()));
    } else {
        w.null();
    }
    w.key("install_dir");
    if (config.install_dir) {
        auto dir = path_text(*config.install_dir);
        if (!dir) return std::unexpected(std::move(dir.error()));
        w.string(*dir);
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

std::optional<Config> parse_settings(std::string_view doc) {
    Config config;
    auto decoded = json::decode_document(doc, [&](Reader& r) {
        return json::read_record(r, CONFIG_RECORD, [&](Reader& r2, std::size_t i) -> JStatus {
            if (i == 0) return json::read_optional(r2, config.quorvalen, read_found);
            return json::read_optional(r2, config.install_dir, read_path);
        });
    });
    // Any decoding error discards the whole Config, including fields already read.
    if (!decoded) return std::nullopt;
    return config;
}

Config load_settings(const fs::path& settings_path) {
    // A FIFO, a device or an endless file in its place must neither hang the start nor fill
    // memory: only a regular file within the limit is read.
    auto bytes = read_file(settings_path, {.max_bytes = SETTINGS_MAX_BYTES, .regular_only = true});
    // Any read failure, including a missing file, yields the default Config, so a first start has
    // no settings.
    if (!bytes) return {};
    return parse_settings(bytes->view()).value_or(Config{});
}

std::expected<void, std::string> save_settings(LauncherState& state) {
    return state.settings.with([&](Config& config) -> std::expected<void, std::string> {
        // A bare file name has an empty parent, and then no folder is created.
        if (const fs::path folder = state.settings_path.parent_path(); !folder.empty()) {
            if (auto ec = make_dirs(folder))
                return std::unexpected(io_error_text(IoError::from_code(ec)));
        }
        // The text is built before anything touches the disk, so INVALID_PATH_TEXT leaves the
        // existing file unchanged.
        auto text = settings_json(config);
        if (!text) return std::unexpected(std::move(text.error()));
        // Replaced where that changes nothing the user set, so that a launcher killed
        // mid-save keeps the old file; else rewritten in place.
        if (auto written = write_user_file(state.settings_path, *text); !written)
            return std::unexpected(io_error_text(written.error()));
        return {};
    });
}

fs::path install_dir_of(LauncherState& state) {
    // The chosen folder is returned unchanged when set; default_install_dir is used only when
    // nothing was chosen.
    return state.settings.with(
        [&](Config& config) { return config.install_dir.value_or(state.default_install_dir); });
}

}  // namespace qhv::launcher
