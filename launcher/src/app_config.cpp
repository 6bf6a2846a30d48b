/*
 * Assembles the launcher's shell configuration from the compiled-in build settings.
 * granted_commands flattens fixed tables of command names into one list. page_capability grants
 * each name to the main window with a LocalOrigin, and gives a scope only to the URL-opening
 * command, whose allow list is the four opener addresses. shell_config describes the main window,
 * sets the content-security policy and stores the updater settings as JSON under the updater
 * plugin's name. build_app_context gathers these with the assets, icon, product info and default
 * page API scripts into one context; each function builds fresh values and none keeps shared
 * state.
 */
#include "app_config.hpp"

#include "embedded.hpp"
#include "qhv/base/json.hpp"
#include "qhv/build_config.hpp"
#include "qhv/shell/page_api.hpp"

namespace qhv::launcher {
namespace {

// Group by group as the shell names them; "core:" is the shell's default core set.
constexpr std::string_view APP_COMMANDS[] = {"core:app:name",
                                             "core:app:version",
                                             "core:app:identifier",
                                             "core:app:bundle_type",
                                             "core:app:shell_version",
                                             "core:app:supports_multiple_windows",
                                             "core:app:register_listener",
                                             "core:app:remove_listener"};
// Unlike the other groups, this name has no core: prefix, and only opening a dialog is granted
// from it.
constexpr std::string_view DIALOG_COMMANDS[] = {"dialog:open"};
constexpr std::string_view EVENT_COMMANDS[] = {"core:event:emit", "core:event:emit_to",
                                               "core:event:listen", "core:event:unlisten"};
constexpr std::string_view IMAGE_COMMANDS[] = {"core:image:from_bytes", "core:image:from_path",
                                               "core:image:new", "core:image:rgba",
                                               "core:image:size"};
constexpr std::string_view MENU_COMMANDS[] = {"core:menu:new",
                                              "core:menu:new_item",
                                              "core:menu:new_default",
                                              "core:menu:append",
                                              "core:menu:prepend",
                                              "core:menu:insert",
                                              "core:menu:remove",
                                              "core:menu:remove_at",
                                              "core:menu:items",
                                              "core:menu:get",
                                              "core:menu:text",
                                              "core:menu:set_text",
                                              "core:menu:set_icon",
                                              "core:menu:set_accelerator",
                                              "core:menu:is_enabled",
                                              "core:menu:set_enabled",
                                              "core:menu:is_checked",
                                              "core:menu:set_checked",
                                              "core:menu:popup",
                                              "core:menu:set_as_app_menu",
                                              "core:menu:set_as_window_menu",
                                              "core:menu:set_as_help_menu"};
// Holds the shared opener command so page_capability can find it by equality and attach the
// address scope to it.
constexpr std::string_view OPENER_COMMANDS[] = {OPEN_URL_COMMAND};
constexpr std::string_view PATH_COMMANDS[] = {"core:path:basename", "core:path:dirname",
                                              "core:path:extname",  "core:path:is_absolute",
                                              "core:path:join",     "core:path:normalize",
                                              "core:path:resolve",  "core:path:resolve_directory"};
// Only closing a resource is granted from its group.
constexpr std::string_view RESOURCE_COMMANDS[] = {"core:resources:close"};
constexpr std::string_view TRAY_COMMANDS[] = {"core:tray:new",
                                              "core:tray:get_by_id",
                                              "core:tray:get_default",
                                              "core:tray:remove_by_id",
                                              "core:tray:set_icon",
                                              "core:tray:set_icon_as_template",
                                              "core:tray:set_menu",
                                              "core:tray:set_title",
                                              "core:tray:set_tooltip",
                                              "core:tray:set_visible",
                                              "core:tray:set_show_menu_on_left_click",
                                              "core:tray:set_temp_dir_path"};
constexpr std::string_view WEBVIEW_COMMANDS[] = {"core:webview:list", "core:webview:position",
                                                 "core:webview:size",
                                                 "core:webview:toggle_devtools"};
constexpr std::string_view WINDOW_COMMANDS[] = {"core:window:list",
                                                "core:window:available_monitors",
                                                "core:window:current_monitor",
                                                "core:window:primary_monitor",
                                                "core:window:monitor_from_point",
                                                "core:window:inner_position",
                                                "core:window:outer_position",
                                                "core:window:inner_size",
                                                "core:window:outer_size",
                                                "core:window:scale_factor",
                                                "core:window:theme",
                                                "core:window:title",
                                                "core:window:cursor_position",
                                                "core:window:is_focused",
                                                "core:window:is_visible",
                                                "core:window:is_maximized",
                                                "core:window:is_minimized",
                                                "core:window:is_fullscreen",
                                                "core:window:is_decorated",
                                                "core:window:is_resizable",
                                                "core:window:is_maximizable",
                                                "core:window:is_minimizable",
                                                "core:window:is_closable",
                                                "core:window:is_enabled",
                                                "core:window:is_always_on_top",
                                                "core:window:activity_name",
                                                "core:window:scene_identifier",
                                                "core:window:toggle_maximize"};

}  // namespace

UpdaterSettings updater_settings() {
    // The endpoint list always has exactly one entry here, taken from the build settings;
    // updater_settings_json serializes exactly these three values.
    return {{build::UPDATER_ENDPOINT}, build::UPDATER_PUBLIC_KEY, "passive"};
}

std::string updater_settings_json(const UpdaterSettings& settings) {
    // Keys come out in the fixed order endpoints, pubkey, windows. With one endpoint E, key K and
    // mode passive it yields {"endpoints":["E"],"pubkey":"K","windows":{"installMode":"passive"}};
    // an empty endpoint list gives an empty array.
    json::Writer w;
    w.begin_object().key("endpoints").begin_array();
    for (const auto& e : settings.endpoints) w.string(e);
    w.end_array().key("pubkey").string(settings.pubkey);
    w.key("windows").begin_object().key("installMode").string(settings.windows_install_mode);
    // The two end_object calls close the windows object and then the outer object, balancing the
    // two begin_object calls above.
    w.end_object().end_object();
    return w.take();
}

std::array<std::string, 4> opener_addresses() {
    // The order matches the header's list; page_capability copies these four into the opener
    // scope's allow list.
    return {build::GOG_URL, build::STEAM_URL, build::PRIVACY_URL, build::DISCORD_URL};
}

std::string content_security_policy() {
    // The invoke channel is WebKit's script message handler, not a connection, so the page
    // needs no connect source at all.
    return std::string("default-src 'self'; script-src 'self'; style-src 'self'; ") +
           "img-src 'self' data:; connect-src 'none'; frame-src " + build::SITE_ORIGIN;
}

std::vector<std::string> granted_commands() {
    std::vector<std::string> out;
    // Groups are appended in this fixed order, each keeping its table's order: 8 + 1 + 4 + 5 + 22
    // + 1 + 8 + 1 + 12 + 4 + 28 = 94 names. Each span views a table in place, and the string_views
    // become owned strings only in out.
    for (auto group : {std::span<const std::string_view>(APP_COMMANDS),
                       std::span<const std::string_view>(DIALOG_COMMANDS),
                       std::span<const std::string_view>(EVENT_COMMANDS),
                       std::span<const std::string_view>(IMAGE_COMMANDS),
                       std::span<const std::string_view>(MENU_COMMANDS),
                       std::span<const std::string_view>(OPENER_COMMANDS),
                       std::span<const std::string_view>(PATH_COMMANDS),
                       std::span<const std::string_view>(RESOURCE_COMMANDS),
                       std::span<const std::string_view>(TRAY_COMMANDS),
                       std::span<const std::string_view>(WEBVIEW_COMMANDS),
                       std::span<const std::string_view>(WINDOW_COMMANDS)})
        for (auto command : group) out.emplace_back(command);
    return out;
}

shell::PageCapability page_capability() {
    shell::PageCapability capability;
    for (auto& command : granted_commands()) {
        // Every command gets the same grant: the main window only, a LocalOrigin and no scope,
        // unless it is the URL opener's command.
        shell::CommandGrant grant{
            std::nullopt, {std::string(MAIN_WINDOW)}, {}, shell::LocalOrigin{}};
        if (command == OPEN_URL_COMMAND) grant.scope = OPEN_URL_SCOPE;
        // Grants are collected per command name, so a name listed twice would get two entries
        // rather than one.
        capability.granted[command].push_back(std::move(grant));
    }
    // The opener grant above points at this scope by OPEN_URL_SCOPE; the scope allows exactly the
    // four opener addresses.
    shell::CommandScope scope;
    for (auto& url : opener_addresses()) scope.allow.push_back({std::move(url)});
    capability.scopes.emplace(OPEN_URL_SCOPE, std::move(scope));
    return capability;
}

shell::ShellConfig shell_config() {
    shell::MainWindowSettings main;
    // The label must equal MAIN_WINDOW, because that is the only window page_capability grants
    // commands to.
    main.label = MAIN_WINDOW;
    main.page = "index.html";
    main.title = PRODUCT_NAME;
    main.size = {1060, 660};
    main.min_size = shell::Size{900, 580};
    main.centered = true;
    main.create = false;  // setup_app builds it
    main.resizable = true;
    main.decorations = true;
    main.visible = true;
    main.focus = true;
    main.zoom_hotkeys = false;
    main.drag_drop = true;

    shell::ShellConfig config;
    config.product_name = PRODUCT_NAME;
    config.version = VERSION;
    config.identifier = build::APP_IDENTIFIER;
    config.windows = {std::move(main)};
    config.csp = content_security_policy();
    config.global_page_api = true;
    // Stored under the plugin name updater as the JSON text that updater_settings_json builds from
    // the compiled-in settings.
    config.plugin_settings = {{"updater", updater_settings_json(updater_settings())}};
    return config;
}

shell::ProductInfo product_info() {
    // parse is given the compiled-in VERSION, 0.3.7 here, so value() succeeds; any text parse
    // rejects would make value() throw.
    return {std::string(PRODUCT_NAME), shell::SemVer::parse(VERSION).value(), "",
            "Quorvalen Halvordine launcher", "quorvalen-launcher"};
}

shell::AppContext build_app_context(shell::AssetTable assets) {
    // Every part but the assets is rebuilt from compiled-in values on each call; the table taken
    // by value is moved into the context rather than copied.
    return {shell_config(), std::move(assets), window_icon(),
            product_info(), page_capability(), shell::default_page_api_scripts()};
}

}  // namespace qhv::launcher
