/*
 * Answers page requests from a file lookup: a request path is cut, decoded and tried under a few
 * names until the lookup gives bytes. The content type then comes from the asked path and the
 * first bytes of what was found, by the small helpers at the top. The overload for an
 * AssetProvider only wraps it in a lookup, so both ways share one set of rules. Nothing is kept
 * between requests.
 */
#include "assets/serve_asset.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "morvane/engine/text.hpp"

namespace morvane::desktop::assets {
namespace {

std::string_view extension_of(std::string_view path) {
    // Only the part after the last slash counts, so "v1.2/readme" has no extension, while
    // "v1.2/app.js" gives "js".
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string_view> type_by_signature(std::string_view bytes) {
    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps zero bytes: read as a plain C string, the TrueType magic would be empty,
    // and any file starts with an empty text. "\x00" stands apart from "asm" because the "a" would
    // otherwise be read as a further hex digit.
    static constexpr std::array signatures = {
        Signature{"wOF2"sv, "font/woff2"sv},
        Signature{"wOFF"sv, "font/woff"sv},
        Signature{"\x00\x01\x00\x00\x00"sv, "font/ttf"sv},
        Signature{"OTTO"sv, "font/otf"sv},
        Signature{"\x89PNG\r\n\x1a\n"sv, "image/png"sv},
        Signature{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
        Signature{"GIF87a"sv, "image/gif"sv},
        Signature{"GIF89a"sv, "image/gif"sv},
        Signature{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
        Signature{"%PDF-"sv, "application/pdf"sv},
        Signature{"\x00" "asm"sv, "application/wasm"sv},
    };
    for (const auto& signature : signatures) {
        if (bytes.starts_with(signature.magic)) return signature.type;
    }
    // Bytes 4 to 7 of a RIFF file hold its size, so a fixed prefix cannot tell WebP. The length
    // test comes first because substr(8) throws on fewer than 8 bytes.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    return std::nullopt;
}

std::string_view type_by_extension(std::string_view extension) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
        {"map", "application/json"},  {"txt", "text/plain"},        {"csv", "text/csv"},
        {"xml", "application/xml"},   {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},       {"ico", "image/x-icon"},      {"woff", "font/woff"},
        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"wasm", "application/wasm"}, {"pdf", "application/pdf"},
    };
    const std::string lower = lower_ascii(extension);
    for (const auto& [name, type] : types) {
        if (lower == name) return type;
    }
    return "text/html";
}

}  // namespace

std::string content_type_of(std::string_view asked_path, std::string_view bytes) {
    if (lower_ascii(extension_of(asked_path)) == "svg") return "image/svg+xml";
    if (const auto type = type_by_signature(bytes)) return std::string(*type);
    return std::string(type_by_extension(extension_of(asked_path)));
}

AssetResponse serve_asset(const AssetProvider& provider, std::string_view request_path) {
    return serve_asset([&](std::string_view path) { return provider.get(path); }, request_path);
}

AssetResponse serve_asset(const AssetGetter& get, std::string_view request_path) {
    // The cut comes before decoding, so an encoded "%3F" stays part of the file name.
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    // "%" without two hex digits stays as written; bytes that do not form UTF-8 become U+FFFD.
    std::string path = engine::utf8_lossy(engine::percent_decode_bytes(request_path));
    if (path.empty()) path = "index.html";
    else if (path.starts_with('/')) path.erase(0, 1);

    // "/docs/" has become "docs" here and is tried as "docs", "docs.html", "docs/index.html" and
    // "index.html".
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (auto bytes = get(candidate)) {
            // The type must be read before the bytes are moved into the answer.
            std::string type = content_type_of(path, *bytes);
            return {200, std::move(type), std::move(*bytes)};
        }
    }
    return {500, "text/plain", fmt::format("asset not found: {}", path)};
}

}  // namespace morvane::desktop::assets
