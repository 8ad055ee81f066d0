#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "morvane/schema/named_file.hpp"
#include "morvane/schema/result.hpp"

// What the workspace file commands share about reading a project's folders.
namespace morvane::desktop::commands {

// The text after the last dot of a file name; none when there is no dot or the only dot is
// the first character, so ".yaml" has no extension and "a.b.yaml" has "yaml".
std::optional<std::string_view> file_extension(std::string_view file_name);

// The name without its last extension.
std::string_view file_stem(std::string_view file_name);

// The whole file as UTF-8 text, if it is a regular file within the bound of its kind; the error
// is the reason alone, for the caller to frame (the bound faults name the path themselves).
schema::Result<std::string> read_text_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = schema::max_document_file_bytes);

// The full Unicode lower-case mapping, by which listings are ordered without regard to case.
std::string lower_case(std::string_view text);

// Unlinks a file (never a folder); a file that is already gone is no error.
std::error_code remove_file(const std::filesystem::path& path);

// The operating system's text for a failed file operation.
inline std::string os_error(const std::error_code& ec) { return ec.message(); }
// The same with the error's number.
inline std::string os_error_with_code(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace morvane::desktop::commands
