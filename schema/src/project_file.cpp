#include "morvane/schema/project_file.hpp"

#include <algorithm>

#include "morvane/schema/atomic_file.hpp"

namespace morvane::schema {
namespace {

namespace fs = std::filesystem;

// Whole components: "/srv/ab" is not inside "/srv/a".
bool within(const fs::path& folder, const fs::path& target) {
    return std::mismatch(folder.begin(), folder.end(), target.begin(), target.end()).first == folder.end();
}

}  // namespace

Result<ProjectFile> project_file(const std::optional<std::filesystem::path>& project, std::string_view named,
                                 const PickedFile& picked) {
    const fs::path path{std::string(named)};
    auto outside = [&] { return Error::format("{} is outside the project", named); };
    if (named.empty()) return Error("No file path is given.");
    // The system stops reading a name at a NUL, so what it opens is not what was checked.
    if (named.find('\0') != std::string_view::npos) return outside();
    // Refused even where it would come back inside: a named path never climbs.
    if (std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; })) return outside();
    if (project) {
        auto folder = resolved_path(*project);
        if (!folder) return std::move(folder).error();
        std::error_code ec;
        const fs::path base = fs::absolute(*project, ec).lexically_normal();
        if (ec) return Error::format("cannot resolve {}: {}", project->string(), ec.message());
        const fs::path candidate = (path.is_absolute() ? path : base / path).lexically_normal();
        auto target = resolved_path(candidate);
        if (!target) return std::move(target).error();
        if (within(*folder, *target)) {
            fs::path relative = path.lexically_normal();
            if (path.is_absolute()) {
                relative = candidate.lexically_relative(base);
                // The project named through a link of its own: its resolved form still tells.
                if (relative.empty() || *relative.begin() == "..") relative = target->lexically_relative(*folder);
            }
            return ProjectFile{candidate, relative.generic_string()};
        }
    }
    if (path.is_absolute() && picked && picked(project.value_or(fs::path()), path.lexically_normal()))
        return ProjectFile{path.lexically_normal(), std::nullopt};
    return outside();
}

}  // namespace morvane::schema
