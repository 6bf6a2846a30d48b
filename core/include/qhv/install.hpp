// Applying a release: downloads and verifies the plan's payloads into the staging folder,
// puts each file in place by a copy beside its target and one rename, removes what the
// release no longer lists, saves the digest cache and records the installed release.
//
// Blocking: call it from a worker thread. It starts up to MAX_PARALLEL_DOWNLOADS threads
// of its own and joins every one before it returns. The one-operation guard of the caller
// keeps a second plan or install off the same folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "qhv/error.hpp"
#include "qhv/planner.hpp"
#include "qhv/source.hpp"

namespace qhv {

inline constexpr std::size_t MAX_PARALLEL_DOWNLOADS = 6;

struct InstallProgress {
    std::string phase;              // "download", "install" or "done"
    std::uint64_t done_bytes = 0;   // never above total_bytes
    std::uint64_t total_bytes = 0;  // the plan's download_bytes
    std::size_t files_done = 0;     // payloads finished, or files written
    std::size_t files_total = 0;    // downloads, or files to write
};

// Called one report at a time, never concurrently: from the download threads while
// payloads arrive, from the caller's thread otherwise. It must not block for long.
using Reporter = std::function<void(const InstallProgress&)>;

// Carries out `plan` (made for `release` and installer.install_dir). On failure the
// verified payloads stay staged, so the next install reuses them; installed.json names
// the new release only once every file of it is in place.
[[nodiscard]] Status install_release(const Installer& installer, const Release& release,
                                     const InstallPlan& plan, const Reporter& reporter);

}  // namespace qhv
