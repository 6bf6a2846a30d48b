// The player's settings, kept in launcher.json.
#pragma once

#include <filesystem>
#include <optional>

#include "qhv/probe.hpp"

namespace qhv::launcher {

struct Config {
    std::optional<Found> quorvalen;                    // the copy of the classic game in use
    std::optional<std::filesystem::path> install_dir;  // as chosen, or as read from the file
};

}  // namespace qhv::launcher
