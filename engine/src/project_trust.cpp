#include <morvane/engine/project_trust.hpp>

namespace morvane::engine {

std::optional<EngineError> held_until_trusted(const ProjectTrust& trust,
                                              const std::optional<std::filesystem::path>& workspace,
                                              const std::string& held) {
    if (!workspace || workspace->empty()) return std::nullopt;
    if (trust && trust(*workspace)) return std::nullopt;
    return EngineError(EngineError::Untrusted{held});
}

}  // namespace morvane::engine
