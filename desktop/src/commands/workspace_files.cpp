/*
 * Small helpers for file names, bounded text reads, deletion and lower-casing. The name helpers
 * return views into the caller's text, which must outlive them.
 */
#include "commands/workspace_files.hpp"

#include <cerrno>
#include <unistd.h>

#include <glib.h>

#include "morvane/engine/text.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::desktop::commands {

std::optional<std::string_view> file_extension(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // ".." needs its own test: its last dot is at 1, which would pass for an empty extension. "a."
    // does have one, the empty text.
    if (dot == std::string_view::npos || dot == 0 || file_name == "..") return std::nullopt;
    return file_name.substr(dot + 1);
}

std::string_view file_stem(std::string_view file_name) {
    if (!file_extension(file_name)) return file_name;
    return file_name.substr(0, file_name.rfind('.'));
}

schema::Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto text = schema::read_named_file(path, max_bytes);
    if (!text) return text;
    if (!engine::is_valid_utf8(*text)) return schema::Error("stream did not contain valid UTF-8");
    return text;
}

std::error_code remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::error_code(errno, std::generic_category());
}

std::string lower_case(std::string_view text) {
    // Takes the length, as a view need not end in a null; the result is GLib's allocation, hence
    // the copy and g_free.
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

}  // namespace morvane::desktop::commands
