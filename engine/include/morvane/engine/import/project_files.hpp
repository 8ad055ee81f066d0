#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <morvane/schema/result.hpp>

namespace morvane::engine::import {

// The files an imported document names, seen from the project it is imported into. An import
// is a party the user does not fully control: it keeps a path only when that path stays inside
// the project, and then relative to it.
class ProjectFiles {
public:
    // Without a project folder only relative paths without ".." are kept, and nothing is read.
    explicit ProjectFiles(std::optional<std::filesystem::path> project = std::nullopt);

    // The path relative to the project, or nothing when it leads outside: absolute outside it,
    // a ".." component, or a link on the way that leaves it.
    std::optional<std::string> place(std::string_view path) const;

    // The content of a path `place` kept, as a bounded read of a regular file.
    schema::Result<std::string> read(std::string_view placed) const;

    // "file {path} is outside the project and was left out", for a note behind the request's name.
    static std::string outside_note(std::string_view path);

private:
    std::optional<std::filesystem::path> project_;
};

}  // namespace morvane::engine::import
