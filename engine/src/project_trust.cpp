/*
 * Decides whether work tied to a workspace may go ahead, reports held work through the callback in
 * ProjectTrust, and searches an auth provider's JSON form for references to secrets.
 */
#include <morvane/engine/project_trust.hpp>

#include <algorithm>
#include <string_view>

#include <morvane/schema/record.hpp>

namespace morvane::engine {
namespace {

// Searches depth first through arrays and objects. A matching key counts only when it holds
// something: {"tokenRef": " "} gives false, while {"a": [{"tokenRef": "x"}]} gives true.
bool holds_secret_name(const schema::Json& value) {
    if (value.is_array()) {
        return std::any_of(value.begin(), value.end(), [](const schema::Json& item) { return holds_secret_name(item); });
    }
    if (!value.is_object()) return false;
    for (const auto& [key, field] : value.items()) {
        const std::string_view name = key;
        if (name.ends_with("Ref") && field.is_string() &&
            field.get_ref<const std::string&>().find_first_not_of(" \t\r\n") != std::string::npos) return true;
        if (name.ends_with("Refs") && field.is_array() && !field.empty()) return true;
        if (holds_secret_name(field)) return true;
    }
    return false;
}

}  // namespace

bool may_run(const ProjectTrust& trust, const std::optional<std::filesystem::path>& workspace) {
    // With no trusted callback set, a named workspace counts as untrusted.
    return !workspace || workspace->empty() || (trust.trusted && trust.trusted(*workspace));
}

std::optional<EngineError> held_until_trusted(const ProjectTrust& trust,
                                              const std::optional<std::filesystem::path>& workspace,
                                              const std::string& held) {
    if (may_run(trust, workspace)) return std::nullopt;
    // may_run returns true for a missing workspace, so the optional is known to hold a path here.
    if (trust.asked) trust.asked(*workspace, held);
    return EngineError(EngineError::Untrusted{held});
}

bool names_a_secret(const schema::AuthProvider& provider) { return holds_secret_name(schema::write_json(provider)); }

}  // namespace morvane::engine
