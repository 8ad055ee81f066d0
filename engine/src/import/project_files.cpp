#include "morvane/engine/import/project_files.hpp"

#include <fmt/format.h>

#include "morvane/schema/named_file.hpp"
#include "morvane/schema/project_file.hpp"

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
    // An import grants no access: a file outside the project is never taken, picked or not.
    auto placed = schema::project_file(project_, text);
    if (!placed || !placed->relative) return std::nullopt;
    return *placed->relative;
}

schema::Result<std::string> ProjectFiles::read(std::string_view placed) const {
    if (!project_) return schema::Error::format("There is no project folder to read {} from.", placed);
    return schema::read_named_file(*project_ / fs::path(placed), max_named_import_file_bytes);
}

std::string ProjectFiles::outside_note(std::string_view path) {
    return fmt::format("file {} is outside the project and was left out", path);
}

}  // namespace morvane::engine::import
