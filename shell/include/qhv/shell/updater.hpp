// The self-updater: looks up the update document, downloads, verifies and installs a newer
// launcher, and starts it. Knows nothing of games or releases.
//
// Plain blocking calls: run them on worker threads, never on the main thread. An Updater
// and an UpdateOffer are values that any thread may copy and use.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qhv/base/http.hpp"
#include "qhv/shell/semver.hpp"

namespace qhv::shell {

// The update document's platform keys this build takes, in order of preference.
inline constexpr std::array<std::string_view, 2> PLATFORM_KEYS = {"linux-x86_64-appimage",
                                                                  "linux-x86_64"};
// The largest package or archived AppImage taken.
inline constexpr std::uint64_t MAX_PACKAGE_SIZE = std::uint64_t{512} << 20;
// The name the replaced file has while it waits in its temporary folder.
inline constexpr std::string_view ASIDE_NAME = "current_app.AppImage";

// A newer launcher offered by the update document, with all its download and install need.
struct UpdateOffer {
    std::string version;  // semantic-version form, without the document's leading "v"s
    std::optional<std::string> notes;
    std::string url;               // the package
    std::string signature;         // Base64 text of the package's signature file
    std::string pubkey;            // Base64 text of the public-key file it must verify with
    std::filesystem::path target;  // the file the package replaces
    http::Settings download;       // the package request: user agent, time limits, trust
    // Announced or received, a larger package is refused: it is held in memory whole.
    std::uint64_t max_package_size = MAX_PACKAGE_SIZE;
};

class Updater {
public:
    // settings_json: {"endpoints": [...], "pubkey": "..."}, other keys skipped. Fails with
    // the settings' fault, or when an endpoint is not https. `target` is the file an
    // install replaces.
    static std::expected<Updater, std::string> create(std::string_view settings_json,
                                                      std::string_view running_version,
                                                      std::filesystem::path target);

    // Asks the endpoints in turn; an offer only for a version above the running one.
    std::expected<std::optional<UpdateOffer>, std::string> check() const;

private:
    Updater() = default;

    std::vector<std::string> endpoints_;
    std::string pubkey_;
    SemVer running_;
    std::filesystem::path target_;
    http::Settings check_settings_;
    http::Settings download_settings_;
};

// Called for each piece of the package as it arrives, before the next is read: its length
// and the announced total, if any.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Downloads the offer's package, verifies it and installs it over offer.target.
// on_downloaded runs once the whole package is in.
std::expected<void, std::string> download_and_install(const UpdateOffer& offer,
                                                      const ChunkFn& on_chunk,
                                                      const std::function<void()>& on_downloaded);

// Checks `package` against a signature file made by minisign (Base64 of the file, as the
// update document gives it) and a public-key file (Base64 of the file). A version named in
// the trusted comment must equal `offered_version`.
std::expected<void, std::string> verify_package(std::string_view package,
                                                std::string_view signature_b64,
                                                std::string_view pubkey_b64,
                                                std::string_view offered_version);

// Puts the AppImage in `package` (the file itself, or a gzip-compressed tar holding it) in
// place of `target` with target's permission bits, in one rename: `target` names the old
// launcher or the new one at every moment. Meanwhile the old file waits as ASIDE_NAME (a
// second link, or a copy where none can be made) in a new owner-only folder made under the
// first of `temp_roots` on target's file system. That folder is removed unless a failure
// left it holding the only copy of the old launcher; the error then says where it is.
std::expected<void, std::string> install_appimage(
    std::string_view package, const std::filesystem::path& target,
    std::span<const std::filesystem::path> temp_roots);
// The system's temporary folder, then the target's own folder.
std::vector<std::filesystem::path> temp_roots_for(const std::filesystem::path& target);

// Starts `file` with this process's own arguments and environment, as a process of its own
// that is handed the standard streams and no other descriptor.
std::expected<pid_t, std::string> start_again(const std::filesystem::path& file);
// start_again, then ends this process at once. Returns only when the start failed.
std::expected<void, std::string> restart(const std::filesystem::path& file);

}  // namespace qhv::shell
