// Reading a launcher package that is a gzip-compressed tar archive. Private to the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qhv::shell::detail {

// The bytes of the first regular file whose name ends in ".AppImage". Fails with
// "binary for the current target not found in the archive" when there is none, and with
// "invalid updater binary format" when the archive cannot be read.
std::expected<std::string, std::string> appimage_from_targz(std::string_view archive,
                                                            std::uint64_t max_size);

}  // namespace qhv::shell::detail
