// The steps of putting a new launcher in place of the old one's file, and a way to stop
// between them. Private to the shell.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qhv::shell::detail {

// Each is reported once it is done.
enum class SwapStep {
    FolderMade,  // the owner-only temporary folder
    OldKept,     // the old file under its waiting name in that folder
    NewWritten,  // the new file whole on disk in that folder
    Renamed,     // the new file at the target's path
    Flushed,     // the target's folder on disk
};
using SwapHook = std::function<void(SwapStep)>;

// install_appimage, telling `after` of each step as it is done.
std::expected<void, std::string> install_appimage(std::string_view package,
                                                  const std::filesystem::path& target,
                                                  std::span<const std::filesystem::path> temp_roots,
                                                  const SwapHook& after);

}  // namespace qhv::shell::detail
