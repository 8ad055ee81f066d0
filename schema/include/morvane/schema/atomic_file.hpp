#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "morvane/schema/result.hpp"

namespace morvane::schema {

// Writes to a temporary file in the target's folder, flushes it to disk and renames it over
// the target, so a reader sees the old content or the new, never a mix. Fails with
// "cannot write {path}: {reason}".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode = 0644);

}  // namespace morvane::schema
