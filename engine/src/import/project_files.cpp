#include "morvane/engine/import/project_files.hpp"

#include <fmt/format.h>

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"

namespace morvane::engine::import {

namespace {

namespace fs = std::filesystem;

// A header file or a data file a command line names is a small text; this bounds what one
// import reads for each.
inline constexpr std::size_t max_named_import_file_bytes = std::size_t{16} << 20;

bool has_parent_step(const fs::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

// The one check every import path goes through: the path, links included, stays in `project`.
bool stays_inside(const fs::path& project, const fs::path& path) { return bool(schema::inside_project(project, path)); }

}  // namespace

ProjectFiles::ProjectFiles(std::optional<std::filesystem::path> project) : project_(std::move(project)) {}

std::optional<std::string> ProjectFiles::place(std::string_view text) const {
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path path(text);
    if (has_parent_step(path)) return std::nullopt;
    if (!project_) {
        if (path.is_absolute()) return std::nullopt;
        return path.lexically_normal().string();
    }
    const fs::path full = path.is_absolute() ? path : *project_ / path;
    if (!stays_inside(*project_, full)) return std::nullopt;
    const fs::path relative = full.lexically_normal().lexically_relative(project_->lexically_normal());
    if (relative.empty() || has_parent_step(relative)) return std::nullopt;
    return relative.string();
}

schema::Result<std::string> ProjectFiles::read(std::string_view placed) const {
    if (!project_) return schema::Error::format("There is no project folder to read {} from.", placed);
    return schema::read_named_file(*project_ / fs::path(placed), max_named_import_file_bytes);
}

std::string ProjectFiles::outside_note(std::string_view path) {
    return fmt::format("file {} is outside the project and was left out", path);
}

}  // namespace morvane::engine::import
