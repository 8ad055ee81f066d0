#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::desktop::assets {

// One file of the page bundle, stored brotli-compressed.
struct AssetEntry {
    std::string_view path;        // always begins with "/"
    std::string_view compressed;
    std::size_t size = 0;         // bytes as served
};

// The page bundle compiled into the program, sorted by path (generated at build time).
std::span<const AssetEntry> embedded_assets();

// Looks paths up in a table sorted by path and hands out fresh decompressed copies.
class AssetProvider {
public:
    explicit AssetProvider(std::span<const AssetEntry> table);

    // The bytes of the file at path ("index.html" and "/index.html" alike), or nothing when
    // the table has no such file.
    std::optional<std::string> get(std::string_view path) const;

private:
    std::span<const AssetEntry> table_;
};

}  // namespace morvane::desktop::assets
