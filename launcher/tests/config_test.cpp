/*
 * Pins the launcher's static configuration: the single shell window, the content security policy
 * text, the updater plugin settings, the product metadata and the window icon. The capability
 * tests build the grant table with page_capability and also run shell::authorize_command and
 * authorize_url against it. They therefore check both the table's shape and the decisions it
 * yields for the local page and for a page under the site origin.
 */
#include <gtest/gtest.h>

#include <set>

#include "app_config.hpp"
#include "embedded.hpp"
#include "qhv/build_config.hpp"

namespace qhv::launcher {
namespace {

// Exactly one window is expected, labeled main, and every grant checked below names that label.
// min_size is set while max_size is absent, and create is false.
TEST(AppConfig, DescribesTheOneWindow) {
    const auto config = shell_config();
    EXPECT_EQ(config.product_name, "Quorvalen Halvordine");
    EXPECT_EQ(config.version, "0.3.7");
    EXPECT_EQ(config.identifier, build::APP_IDENTIFIER);
    EXPECT_TRUE(config.global_page_api);
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Quorvalen Halvordine");
    EXPECT_EQ(w.size.width, 1060);
    EXPECT_EQ(w.size.height, 660);
    ASSERT_TRUE(w.min_size);
    EXPECT_EQ(w.min_size->width, 900);
    EXPECT_EQ(w.min_size->height, 580);
    EXPECT_FALSE(w.max_size);
    EXPECT_TRUE(w.centered);
    EXPECT_FALSE(w.create);
    EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.drag_drop);
    EXPECT_FALSE(w.zoom_hotkeys);
}

// The policy is compared as one string, so directive order and separators are fixed. frame-src
// comes last, with the site origin appended and no trailing semicolon.
TEST(AppConfig, PolicyDirectivesStandInOrder) {
    EXPECT_EQ(content_security_policy(),
              std::string("default-src 'self'; script-src 'self'; style-src 'self'; "
                          "img-src 'self' data:; connect-src 'none'; frame-src ") +
                  build::SITE_ORIGIN);
}

// The settings JSON is compared byte for byte, so the key order endpoints, pubkey, windows and the
// absence of spaces are all part of what is checked.
TEST(AppConfig, UpdaterSettingsHaveExactlyTheirThreeKeys) {
    const auto config = shell_config();
    ASSERT_EQ(config.plugin_settings.size(), 1u);
    EXPECT_EQ(config.plugin_settings.at("updater"),
              std::string("{\"endpoints\":[\"") + build::UPDATER_ENDPOINT + "\"],\"pubkey\":\"" +
                  build::UPDATER_PUBLIC_KEY + "\",\"windows\":{\"installMode\":\"passive\"}}");
}

TEST(AppConfig, ProductInfoAndIcon) {
    const auto product = product_info();
    EXPECT_EQ(product.name, "Quorvalen Halvordine");
    EXPECT_EQ(product.version.to_string(), "0.3.7");
    EXPECT_EQ(product.authors, "");
    EXPECT_EQ(product.description, "Quorvalen Halvordine launcher");
    EXPECT_EQ(product.package_name, "quorvalen-launcher");
    const auto icon = window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 4096 is 32 × 32 pixels × 4 RGBA bytes.
    EXPECT_EQ(icon.rgba.size(), 4096u);
}

// Groups come from cutting each command at its last colon: core:window:close yields core:window
// and opener:open_url yields opener. The expected group counts sum to 94. Each command has one
// grant for window main with a local origin, and only opener:open_url carries a scope, number 1.
TEST(PageCapability, GrantsNinetyFourCommandsToTheMainWindow) {
    const auto capability = page_capability();
    ASSERT_EQ(capability.granted.size(), 94u);
    EXPECT_EQ(granted_commands().size(), 94u);
    std::map<std::string, int> groups;
    for (const auto& [command, grants] : capability.granted) {
        SCOPED_TRACE(command);
        auto group = command.substr(0, command.rfind(':'));
        ++groups[group];
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_TRUE(std::holds_alternative<shell::LocalOrigin>(grants[0].origin));
        EXPECT_EQ(grants[0].scope,
                  command == "opener:open_url" ? std::optional<std::uint32_t>(1) : std::nullopt);
    }
    const std::map<std::string, int> expected{
        {"core:app", 8},   {"dialog", 1},       {"core:event", 4},  {"core:image", 5},
        {"core:menu", 22}, {"opener", 1},       {"core:path", 8},   {"core:resources", 1},
        {"core:tray", 12}, {"core:webview", 4}, {"core:window", 28}};
    EXPECT_EQ(groups, expected);
    EXPECT_TRUE(capability.denied.empty());
    EXPECT_TRUE(capability.global_scopes.empty());
    ASSERT_EQ(capability.scopes.size(), 1u);
    // Key 1 matches the scope number carried by the open_url grant; its allow list must hold the
    // four opener addresses in their order.
    const auto& scope = capability.scopes.at(1);
    EXPECT_TRUE(scope.deny.empty());
    ASSERT_EQ(scope.allow.size(), 4u);
    const auto addresses = opener_addresses();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(scope.allow[i].url, addresses[i]);
    EXPECT_EQ(addresses[0], build::GOG_URL);
    EXPECT_EQ(addresses[1], build::STEAM_URL);
    EXPECT_EQ(addresses[2], build::PRIVACY_URL);
    EXPECT_EQ(addresses[3], build::DISCORD_URL);
}

TEST(PageCapability, DecidesThePagesCalls) {
    const auto capability = page_capability();
    const shell::Caller page{"main", "main", true, "qhv://localhost/index.html"};
    const shell::Caller news{"main", "main", false, std::string(build::SITE_ORIGIN) + "/launcher/"};
    struct Case {
        const char* command;
        const shell::Caller* caller;
        const char* refusal;  // nullptr: allowed
    } cases[] = {
        {"dialog:open", &page, nullptr},
        {"core:event:listen", &page, nullptr},
        {"opener:open_url", &page, nullptr},
        {"core:window:toggle_maximize", &page, nullptr},
        {"updater:check", &page, "Command updater:check not allowed by ACL"},
        {"updater:download_and_install", &page,
         "Command updater:download_and_install not allowed by ACL"},
        {"dialog:save", &page, "Command dialog:save not allowed by ACL"},
        {"dialog:message", &page, "Command dialog:message not allowed by ACL"},
        {"opener:open_path", &page, "Command opener:open_path not allowed by ACL"},
        {"dialog:open", &news, "Command dialog:open not allowed by ACL"},
        {"core:event:listen", &news, "Command core:event:listen not allowed by ACL"},
    };
    // Ungranted commands, including the updater ones and the other dialog and opener commands, are
    // refused with the exact "not allowed by ACL" text. The news caller is refused even commands
    // granted to the page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto got = shell::authorize_command(capability, c.command, *c.caller);
        if (!c.refusal) {
            EXPECT_TRUE(got);
        } else {
            EXPECT_EQ(got.error(), c.refusal);
        }
    }
    for (const auto& url : opener_addresses())
        EXPECT_TRUE(shell::authorize_url(capability, "opener:open_url", page, url));
    // Appending text to an allowed address makes it refused, so the URL must match an allowed
    // entry exactly rather than share its prefix.
    const std::string same_site = std::string(build::PRIVACY_URL) + "other";
    EXPECT_EQ(shell::authorize_url(capability, "opener:open_url", page, same_site).error(),
              "Not allowed to open url " + same_site);
}

}  // namespace
}  // namespace qhv::launcher
