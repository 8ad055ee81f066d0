#include "assets/asset_provider.hpp"

#include <algorithm>
#include <cstdint>

#include <brotli/decode.h>

namespace morvane::desktop::assets {

AssetProvider::AssetProvider(std::span<const AssetEntry> table) : table_(table) {}

std::optional<std::string> AssetProvider::get(std::string_view path) const {
    if (path.starts_with('/')) path.remove_prefix(1);
    // Compares "/" + path with each entry's path without building that text.
    const auto key_less = [](const AssetEntry& entry, std::string_view key) {
        return entry.path.substr(1) < key;
    };
    const auto it = std::lower_bound(table_.begin(), table_.end(), path, key_less);
    if (it == table_.end() || it->path.substr(1) != path) return std::nullopt;

    std::string bytes(it->size, '\0');
    std::size_t size = bytes.size();
    const auto status = BrotliDecoderDecompress(
        it->compressed.size(), reinterpret_cast<const std::uint8_t*>(it->compressed.data()), &size,
        reinterpret_cast<std::uint8_t*>(bytes.data()));
    // The table is made by our own build, so a damaged entry is a build fault: treat it as absent.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != it->size) return std::nullopt;
    return bytes;
}

}  // namespace morvane::desktop::assets
