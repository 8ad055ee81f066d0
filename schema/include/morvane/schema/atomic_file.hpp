#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "morvane/schema/result.hpp"

namespace morvane::schema {

// Writes to a temporary file beside the target, flushes it to disk, renames it over the target
// and syncs the folder, so a reader sees the old content or the new, never a mix. A symbolic
// link is written through to the file it names; an existing file keeps its mode, and `mode` is
// that of a new one. Fails with "cannot write {path}: {reason}".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               mode_t mode = 0644);

}  // namespace morvane::schema
