// The launcher's compiled-in application configuration: product information, its one window,
// the page's content-security policy and access list, and the self-updater's settings.
//
// Pure values from compiled-in settings (qhv/build_config.hpp); any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "qhv/shell/app.hpp"

namespace qhv::launcher {

inline constexpr std::string_view PRODUCT_NAME = "Quorvalen Halvordine";
inline constexpr std::string_view VERSION = "0.3.7";
inline constexpr std::string_view MAIN_WINDOW = "main";
// The one scoped command: the URL opener's open-address command, scope 1.
using shell::OPEN_URL_COMMAND;
inline constexpr std::uint32_t OPEN_URL_SCOPE = 1;

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;  // read only when installing on Windows
};

UpdaterSettings updater_settings();
// {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}
std::string updater_settings_json(const UpdaterSettings& settings);

// The four addresses the page may hand to the URL opener: GOG, Steam, privacy, Discord.
std::array<std::string, 4> opener_addresses();

std::string content_security_policy();
// The 94 shell commands granted to the page, group by group.
std::vector<std::string> granted_commands();
shell::PageCapability page_capability();
shell::ShellConfig shell_config();
shell::ProductInfo product_info();

// Takes the embedded table; cannot fail with the values above (an invalid compiled-in version
// throws, which start-up reports as a failed context).
shell::AppContext build_app_context(shell::AssetTable assets);

}  // namespace qhv::launcher
