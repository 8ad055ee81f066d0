#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset_provider.hpp"

namespace morvane::desktop::assets {

// What the shell answers for one request under its scheme. The shell adds the
// "Access-Control-Allow-Origin" header with the page's origin to every answer.
struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Answers a request path (a query is ignored): the file, else the path with ".html", else
// with "/index.html", else the entry document "index.html"; 500 with "asset not found: {}"
// only when even that is missing.
AssetResponse serve_asset(const AssetProvider& provider, std::string_view request_path);

// The same over any lookup, such as a test's own files.
using AssetGetter = std::function<std::optional<std::string>(std::string_view path)>;
AssetResponse serve_asset(const AssetGetter& get, std::string_view request_path);

// The content type of a file: SVG by its name, else by the bytes' signature, else by the
// extension of the asked-for path; a path without a known extension is HTML.
std::string content_type_of(std::string_view asked_path, std::string_view bytes);

}  // namespace morvane::desktop::assets
