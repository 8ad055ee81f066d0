/*
 * Serves a fixed three-file page from memory through the provider that `embedded_assets` returns.
 * Once loaded, the page's script asks the native side for "plugin:app|version" and shows the
 * answer or the error, so it also exercises the path from page to plugin and back.
 */
#include <map>

#include "lib/assets.hpp"

// A small page that stands in for the page bundle until the bundle's asset table is built in.
namespace morvane::desktop {
namespace {

// Keys carry no leading slash although the page links to "/placeholder.css", so a lookup must come
// without it. The transparent comparator lets a string_view be looked up without building a
// string.
const std::map<std::string, std::string, std::less<>> placeholder = {
    {"index.html", R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane</title>
<link rel="stylesheet" href="/placeholder.css">
<script type="module" src="/placeholder.js"></script>
</head>
<body>
<main><h1>Morvane</h1><p id="status">Starting…</p></main>
</body>
</html>
)"},
    {"placeholder.css", R"(html { color-scheme: dark; }
body { margin: 0; height: 100vh; display: grid; place-items: center; background: #16181d; color: #e6e8ee;
       font: 15px system-ui, sans-serif; }
h1 { font-weight: 600; letter-spacing: .02em; }
)"},
    {"placeholder.js", R"(const status = document.getElementById('status');
const bridge = window.webkit?.messageHandlers?.morvane;
if (!bridge) {
  status.textContent = 'The native bridge is not available.';
} else {
  bridge.postMessage({ cmd: 'plugin:app|version', args: {} })
    .then((version) => { status.textContent = `Version ${version}. The page arrives with the page bundle.`; })
    .catch((error) => { status.textContent = `Bridge error: ${error}`; });
}
)"},
};

}  // namespace

// Each hit hands out a copy of the text; an unknown path gives no value, which differs from an
// empty file.
AssetProvider embedded_assets() {
    return [](std::string_view path) -> std::optional<std::string> {
        if (auto it = placeholder.find(path); it != placeholder.end()) return it->second;
        return std::nullopt;
    };
}

}  // namespace morvane::desktop
