// The application's compiled-in description as the shell reads it: windows, content-security
// policy, plugin settings, product information, default icon.
//
// Plain values, filled once by the application before the build and read-only afterwards, so
// any thread may read them without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qhv/shell/semver.hpp"

namespace qhv::shell {

// Logical pixels.
struct Size {
    double width = 0;
    double height = 0;
};

// One window entry of the configuration. The name comes from the launcher's one window; the
// shell builds any number of windows from entries like it.
struct MainWindowSettings {
    std::string label;
    std::string page;  // path of an embedded page, e.g. "index.html"
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool centered = false;
    bool create = true;  // built by the shell itself when the event loop starts
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool zoom_hotkeys = false;  // Ctrl +, Ctrl -, Ctrl 0 change the page zoom
    bool drag_drop = true;      // file drops are taken by the shell, never given to the page
};

struct ShellConfig {
    std::string product_name;
    std::string version;  // a semantic version
    std::string identifier;
    std::vector<MainWindowSettings> windows;
    std::string csp;  // served with every embedded HTML page, plus the table's hash sources
    bool global_page_api = false;
    std::map<std::string, std::string> plugin_settings;  // plugin name -> JSON text
};

struct ProductInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 8-bit RGBA, rows top to bottom, no padding: width * height * 4 bytes.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

}  // namespace qhv::shell
