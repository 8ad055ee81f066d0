#pragma once

#include "assets/serve_asset.hpp"

namespace morvane::desktop {

// Looks up a bundle path ("index.html", "_app/x.js") and answers its bytes.
using AssetProvider = assets::AssetGetter;
using assets::AssetResponse;
using assets::serve_asset;

// The page bundle compiled into the program.
AssetProvider embedded_assets();

}  // namespace morvane::desktop
