/*
 * Answers bundle paths from one provider, built on the first call and shared by later ones.
 */
#include "lib/assets.hpp"

#include "assets/asset_provider.hpp"

namespace morvane::desktop {

AssetProvider embedded_assets() {
    static const assets::AssetProvider provider(assets::embedded_assets());
    return [](std::string_view path) { return provider.get(path); };
}

}  // namespace morvane::desktop
