#pragma once

#include <cstddef>
#include <string>

#include "morvane/schema/result.hpp"

namespace morvane::desktop::commands::import {

// Recorded archives carry every response body of a session and run larger than documents; the
// parsed tree takes several times the text, which bounds this.
inline constexpr std::size_t max_import_file_bytes = std::size_t{64} << 20;

// The text of the file an import reads, UTF-8 and at most the largest import; a failure is
// "reading {path}: {reason}".
schema::Result<std::string> read_import_file(const std::string& path);

}  // namespace morvane::desktop::commands::import
