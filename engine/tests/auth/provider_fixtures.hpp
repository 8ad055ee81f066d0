/*
 * Builds small senders and providers for authentication tests and turns an outcome into one
 * string, so that a test can compare a whole result at once.
 */
#pragma once

#include <optional>
#include <string>

#include <morvane/engine/auth/outcome.hpp>
#include <morvane/schema/auth_provider.hpp>

namespace morvane::engine::testing {

// With just an id, the sender has no secretRef or vars, and its label and tenant are empty.
inline schema::AuthSender sender_of(std::string id, std::optional<std::string> secret_ref = {},
                                    schema::TextMap vars = {}, std::string label = "", std::string tenant = "") {
    schema::AuthSender sender;
    sender.id = std::move(id);
    sender.label = std::move(label);
    sender.tenant = std::move(tenant);
    sender.secretRef = std::move(secret_ref);
    sender.vars = std::move(vars);
    return sender;
}

inline schema::AuthProvider provider_named(std::string name, schema::AuthProviderKind kind) {
    schema::AuthProvider provider;
    provider.name = std::move(name);
    provider.kind = kind;
    return provider;
}

// The outcome's variables as "name=value;" in name order, or the error's display text.
inline std::string vars_text(const EngineResult<auth::AuthOutcome>& outcome) {
    // Errors share the return type, so a failed outcome shows its message in the comparison.
    if (!outcome) return outcome.error().display();
    std::string text;
    for (const auto& [name, value] : outcome->vars) text += name + "=" + value + ";";
    return text;
}

}  // namespace morvane::engine::testing
