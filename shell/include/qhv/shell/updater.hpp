// The self-updater: looks up the update document, downloads, verifies and installs a newer
// launcher. Knows nothing of games or releases.
#pragma once

#include <string>

namespace qhv::shell {

// A newer launcher offered by the update document.
struct UpdateOffer {
    std::string version;  // semantic-version form
    std::string notes;
    std::string url;        // the package
    std::string signature;  // the package's signature file, as the document gives it
};

}  // namespace qhv::shell
