// The player's settings, kept in launcher.json: where the file and the default install
// folder lie, its reader and writer, and the install folder in use.
//
// load_settings runs once, on the main thread, before any command; the rest may run on any
// thread. save_settings holds the settings lock across its write, so two saves never mix.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.hpp"
#include "qhv/base/json.hpp"
#include "qhv/probe.hpp"

namespace qhv::launcher {

struct LauncherState;

struct Config {
    std::optional<Found> quorvalen;                    // the copy of the classic game in use
    std::optional<std::filesystem::path> install_dir;  // as chosen, or as read from the file
};

inline constexpr std::string_view SETTINGS_FILE = "launcher.json";
// The folder of the remake, inside the per-user data folder or the folder the player picks.
inline constexpr std::string_view INSTALL_FOLDER_NAME = PRODUCT_NAME;
// A path that cannot be JSON text.
inline constexpr std::string_view INVALID_PATH_TEXT = "path contains invalid UTF-8 characters";
// The most of launcher.json that is read: far above any real settings file, and a bound on
// what a file put in its place can make the launcher hold.
inline constexpr std::size_t SETTINGS_MAX_BYTES = 1024 * 1024;
// A per-user folder that cannot be located (no home folder).
inline constexpr std::string_view UNKNOWN_PATH_TEXT = "unknown path";

// HOME when it is set and not empty, else the home directory of the user's entry in the
// password database; none when neither is known.
std::optional<std::filesystem::path> home_dir();
// XDG_CONFIG_HOME / XDG_DATA_HOME when absolute, else .config / .local/share under home_dir().
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();

// The path as JSON-ready text, or INVALID_PATH_TEXT.
[[nodiscard]] std::expected<std::string, std::string> path_text(const std::filesystem::path& p);
// {"store": .., "path": .., "marker": ..}; fails only with INVALID_PATH_TEXT.
[[nodiscard]] std::expected<void, std::string> write_found(json::Writer& w, const Found& found);

// The file's text: pretty-printed, both keys always, no final line feed.
[[nodiscard]] std::expected<std::string, std::string> settings_json(const Config& config);
// The whole document, or none when any part of it is refused.
std::optional<Config> parse_settings(std::string_view doc);

// The settings in the file; the empty Config when it is missing, unreadable or refused.
Config load_settings(const std::filesystem::path& settings_path);
// Writes the current settings, creating the folder and its parents, as write_user_file
// does: a link, the file's owner, group, mode, ACL and other links stay, a read-only file
// and anything that is not a regular file are refused. The error is the system error's text
// ("Permission denied (os error 13)"), "{path} is not a regular file", or INVALID_PATH_TEXT,
// in which case the file is left as it was.
[[nodiscard]] std::expected<void, std::string> save_settings(LauncherState& state);

// The install folder chosen (exactly as stored, also when empty), else the default one.
std::filesystem::path install_dir_of(LauncherState& state);

}  // namespace qhv::launcher
