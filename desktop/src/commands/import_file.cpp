/*
 * Reads a file for an import and refuses one that is too large or not valid UTF-8, with the path
 * at the front of each message.
 */
#include "commands/import_file.hpp"

#include <filesystem>
#include <system_error>

#include "morvane/engine/text.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::desktop::commands::import {

schema::Result<std::string> read_import_file(const std::string& path) {
    // The limit in words before the read, which would only count bytes.
    std::error_code ec;
    // A failed file_size sets ec and returns a huge value, so !ec is tested last; the file then
    // falls through to the bounded read, which reports its own reason.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > max_import_file_bytes && !ec)
        return schema::Error::format("reading {}: {} is larger than {} MiB, the largest import", path, path,
                                     max_import_file_bytes >> 20);
    auto text = schema::read_named_file(path, max_import_file_bytes);
    if (text && !engine::is_valid_utf8(*text)) text = schema::Error("stream did not contain valid UTF-8");
    if (!text) return schema::Error::format("reading {}: {}", path, text.error().message);
    return text;
}

}  // namespace morvane::desktop::commands::import
