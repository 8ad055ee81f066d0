#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/schema/result.hpp"

// Files that a party other than the user names: an agent, an imported file, a project document
// (body files, parts). Such a path is only ever taken inside the open project, unless the user
// chose that very file in this app's file picker on this machine.
namespace morvane::schema {

// Whether the user picked `file` (absolute) in the file picker for `project` (empty: no project).
using PickedFile = std::function<bool(const std::filesystem::path& project, const std::filesystem::path& file)>;

struct ProjectFile {
    std::filesystem::path path;           // absolute: what to open, write or remove
    std::optional<std::string> relative;  // from the project folder with "/" between parts; none for a pick outside
};

// `named` placed for a read, a write or a delete. Inside `project` it is a relative path with no
// "..", whose links, followed, stay inside; an absolute path inside the project is taken as its
// relative form. Anything else is used only when `picked` says the user chose it, and otherwise
// fails with "{named} is outside the project". A chain of links that does not end fails with
// "cannot resolve {path}: {reason}".
Result<ProjectFile> project_file(const std::optional<std::filesystem::path>& project, std::string_view named,
                                 const PickedFile& picked = {});

}  // namespace morvane::schema
