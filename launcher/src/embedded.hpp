// Data compiled in from the launcher's folders at build time (generated sources).
#pragma once

#include "qhv/shell/assets.hpp"
#include "qhv/shell/config.hpp"

namespace qhv::launcher {

// Every file of launcher/ui, Brotli-compressed, with its hash sources.
shell::AssetTable embedded_asset_table();
// icons/32x32.png decoded: 32 x 32 RGBA, 4,096 bytes.
shell::Icon window_icon();

}  // namespace qhv::launcher
