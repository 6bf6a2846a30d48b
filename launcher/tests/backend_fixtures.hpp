// Fixtures of the back-end tests: environment variables set for one scope, a temporary home
// with fake Steam copies of the classic game, and a LauncherState on temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qhv/build_config.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "testkit.hpp"

namespace qhv::launcher::testing {

namespace fs = std::filesystem;

// Sets (or with nullopt unsets) a variable until the scope ends, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string_view> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary HOME with fake Steam copies; the settings file and the default install folder
// lie in folders of their own beside them.
class FakeHome {
public:
    FakeHome() : home_env_("HOME", tmp_.path().native()) {}

    const fs::path& home() const { return tmp_.path(); }
    fs::path settings_path() const { return home() / "config/app/launcher.json"; }
    fs::path default_install_dir() const { return home() / "data/Quorvalen Halvordine"; }

    // A Steam copy of the classic game (exact app id) installed as steamapps/common/<dir>,
    // holding `marker` when it is not empty. Each copy lies in the next of the three Steam
    // roots, so detection lists them in the order they were added. Returns its folder.
    fs::path add_steam_copy(std::string_view dir, std::string_view marker = "QUOR.EXE") {
        ++copies_;
        return add_steam_app(home() / STEAM_ROOTS.at(copies_ - 1), dir, marker);
    }

    // The same in any Steam library.
    static fs::path add_steam_app(const fs::path& library, std::string_view dir,
                                  std::string_view marker = "QUOR.EXE") {
        const fs::path apps = library / "steamapps";
        testkit::write_file(
            apps / ("appmanifest_" + std::string(build::STEAM_APP_ID) + ".acf"),
            "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(build::STEAM_APP_ID) +
                "\"\n\t\"name\"\t\t\"Thalcorran: Quorvalen\"\n\t\"installdir\"\t\t\"" +
                std::string(dir) + "\"\n}\n");
        const fs::path folder = apps / "common" / dir;
        fs::create_directories(folder);
        if (!marker.empty()) testkit::write_file(folder / marker, "classic");
        return folder;
    }

    static constexpr std::array<std::string_view, 3> STEAM_ROOTS = {
        "Library/Application Support/Steam", ".steam/steam", ".local/share/Steam"};

    void remove_steam_copies() {
        for (std::string_view root : STEAM_ROOTS) fs::remove_all(home() / root);
        copies_ = 0;
    }

    std::shared_ptr<LauncherState> state(Config config = {}) const {
        return std::make_shared<LauncherState>(settings_path(), default_install_dir(),
                                               std::move(config));
    }

private:
    testkit::TempDir tmp_;
    ScopedEnv home_env_;
    std::size_t copies_ = 0;
};

}  // namespace qhv::launcher::testing
