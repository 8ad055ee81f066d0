#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

// Looks up a bundle path ("index.html", "_app/x.js", no leading "/") and answers its bytes.
using AssetProvider = std::function<std::optional<std::string>(std::string_view path)>;

// The page bundle compiled into the program.
AssetProvider embedded_assets();

// What the page's scheme answers for one request path.
struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Serves a request path (without query) from the bundle: the path itself, then with
// ".html", then with "/index.html", then the entry document.
AssetResponse serve_asset(const AssetProvider& assets, std::string_view request_path);

}  // namespace morvane::desktop
