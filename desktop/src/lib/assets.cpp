#include "lib/assets.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace morvane::desktop {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Invalid sequences become U+FFFD, as a lossy decoder does.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string_view extension(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = slash == path.npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    return dot == name.npos ? std::string_view() : name.substr(dot + 1);
}

std::string content_type(std::string_view path, std::string_view body) {
    auto ext = extension(path);
    if (ext == "svg") return "image/svg+xml";
    static constexpr std::array<std::pair<std::string_view, const char*>, 5> signatures = {{
        {"\x89PNG", "image/png"}, {"wOF2", "font/woff2"}, {"wOFF", "font/woff"},
        {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"}, {"GIF8", "image/gif"},
    }};
    for (auto [magic, type] : signatures)
        if (body.starts_with(magic)) return type;
    static constexpr std::array<std::pair<std::string_view, const char*>, 11> by_extension = {{
        {"css", "text/css"}, {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"html", "text/html"},
        {"json", "application/json"}, {"png", "image/png"}, {"ico", "image/x-icon"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"}, {"txt", "text/plain"}, {"wasm", "application/wasm"},
    }};
    for (auto [e, type] : by_extension)
        if (ext == e) return type;
    return "text/html";
}

}  // namespace

AssetResponse serve_asset(const AssetProvider& assets, std::string_view request_path) {
    std::string_view raw = request_path;
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) path = "index.html";
    else if (path.starts_with('/')) path.erase(0, 1);

    for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (auto body = assets(candidate)) {
            AssetResponse out;
            out.content_type = content_type(candidate, *body);
            out.body = std::move(*body);
            return out;
        }
    }
    return {500, "text/plain", fmt::format("asset not found: {}", path)};
}

}  // namespace morvane::desktop
