/*
 * Builds release installers from the release host setting and the current install folder.
 */
#include "release_context.hpp"

#include <cstdlib>

#include "qhv/base/unicode.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace qhv::launcher {

std::string cdn_base_url() {
    // A value that is not valid UTF-8 is ignored without error; an empty value is still used.
    if (const char* value = std::getenv("QHV_CDN"); value && unicode::is_valid_utf8(value))
        return value;
    return std::string(DEFAULT_CDN_BASE);
}

Installer make_installer(LauncherState& state) {
    ReleaseSource source = source_from_base(cdn_base_url());
    return Installer{std::string(RELEASE_PUBLIC_KEY), install_dir_of(state), std::move(source)};
}

}  // namespace qhv::launcher
