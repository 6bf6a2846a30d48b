// Starting a program that lives on by itself.
//
// Any thread; blocks only until the program has been executed (or failed to be).
#pragma once

#include <expected>
#include <filesystem>

#include "qhv/base/files.hpp"

namespace qhv::launcher {

// Runs `program` with no arguments besides its path, in `working_dir`, with this process's
// environment and standard streams, and does not wait for it. The program is a grandchild
// whose parent has already been reaped, so it never lingers as a zombie of ours. The error
// is the one of changing to `working_dir` or of executing `program`.
[[nodiscard]] std::expected<void, IoError> start_detached(const std::filesystem::path& program,
                                                          const std::filesystem::path& working_dir);

}  // namespace qhv::launcher
