// What every release-reading command starts from: the release host's base setting and a
// fresh Installer built on it.
//
// Any thread. Nothing is cached: each call reads the environment and the settings again.
#pragma once

#include <string>
#include <string_view>

#include "qhv/build_config.hpp"
#include "qhv/source.hpp"

namespace qhv::launcher {

struct LauncherState;

// The built-in release host: scheme and host only, no "/" at its end.
inline constexpr std::string_view DEFAULT_CDN_BASE = build::DEFAULT_CDN_BASE;
// Base64 of the Ed25519 key that signs release manifests.
inline constexpr std::string_view RELEASE_PUBLIC_KEY = build::RELEASE_PUBLIC_KEY;

// QHV_CDN exactly as set (also when empty) when it is valid UTF-8, else DEFAULT_CDN_BASE.
std::string cdn_base_url();

// A new Installer for one command: the source of cdn_base_url(), the release key, and the
// install folder in use at this moment. A release HTTP client that cannot be built is a
// fatal stop.
Installer make_installer(LauncherState& state);

}  // namespace qhv::launcher
