/*
 * Resolves an integration auth provider into a token by handing it to the sign-in routine of its
 * service. Each resolve call first expands the environment variables in the provider's config into
 * a Cfg and opens a fresh Http client, then dispatches on the integration kind. The helpers here
 * are shared by those routines: they choose the login and password of a sender and read a token
 * reply. Only the Clerk sessions outlive a call, until clear drops them.
 */
#include <morvane/engine/auth/integration/integration.hpp>
#include <morvane/engine/text.hpp>
#include <morvane/schema/json_text.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "auth/clerk.hpp"
#include "auth/integration/common.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth::integration {

namespace asio = boost::asio;
using schema::AuthIntegration;

// Because the replacements run one after another, a value may itself hold a placeholder whose name
// sorts later. With A = "{{B}}" and B = "x", "{{A}}" becomes "x"; with B = "{{A}}", the text
// "{{B}}" stops at "{{A}}". Unknown names stay as written.
std::string substitute(std::string_view text, const schema::Environment& env) {
    std::string out(text);
    // The map is ordered by name bytes, the order the replacements are applied in.
    for (const auto& [name, value] : env.variables) replace_all(out, "{{" + name + "}}", value);
    return out;
}

// Only values are expanded, not keys, and only once, so later reads see the environment as it was
// at construction.
Cfg::Cfg(const schema::TextMap& config, const schema::Environment& env) {
    for (const auto& [key, value] : config) values_.emplace(key, substitute(value, env));
}

// An empty value counts as unset, also when it became empty by substitution, so callers' defaults
// and "needs config" errors apply to it.
std::optional<std::string> Cfg::get(std::string_view key) const {
    const auto found = values_.find(std::string(key));
    if (found == values_.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

EngineResult<std::pair<std::string, std::string>> sender_credentials(const schema::AuthProvider& provider,
                                                                      const Cfg& cfg, const ResolveContext& context,
                                                                      std::string_view kind) {
    // The first match wins: the sender chosen for this call, config.userId, the provider's first
    // sender, and last config.email.
    std::optional<std::string> id = context.sender;
    if (!id) id = cfg.get("userId");
    if (!id && !provider.senders.empty()) id = provider.senders.front().id;
    bool from_email = false;
    if (!id) {
        id = cfg.get("email");
        from_email = true;
    }
    if (!id) {
        return auth_error(fmt::format(
            "{} provider '{}' has no sender — add a sender (email + password) or set config.email", kind,
            provider.name));
    }
    const schema::AuthSender* sender = nullptr;
    // An id taken from config.email is already a login, so it isn't looked up among the senders.
    if (!from_email) {
        const auto found = std::find_if(provider.senders.begin(), provider.senders.end(),
                                        [&](const schema::AuthSender& s) { return s.id == *id; });
        if (found != provider.senders.end()) sender = &*found;
    }
    // The sender's email variable wins over its username. If it has neither, or no sender has this
    // id, the id itself is the login.
    std::string login = *id;
    if (sender) {
        if (auto email = sender->vars.find("email"); email != sender->vars.end()) {
            login = email->second;
        } else if (auto username = sender->vars.find("username"); username != sender->vars.end()) {
            login = username->second;
        }
    }
    // The sender's own secretRef goes first, then config.passwordRef, then the default name. An
    // empty secretRef counts as unset.
    std::string secret_name = "PASSWORD";
    if (sender && sender->secretRef && !sender->secretRef->empty()) {
        secret_name = *sender->secretRef;
    } else if (auto configured = cfg.get("passwordRef")) {
        secret_name = *configured;
    }
    const auto password = context.secrets.find(secret_name);
    if (password == context.secrets.end()) {
        return auth_error(fmt::format("{} provider '{}' needs secret '{}' (password for {})", kind, provider.name,
                                      secret_name, *id));
    }
    return std::pair{std::move(login), password->second};
}

EngineResult<AuthOutcome> outcome_from_json(std::string_view reply, std::string_view field,
                                            std::string_view provider) {
    nlohmann::ordered_json json;
    auto parsed = schema::parse_json_text(reply, "");
    if (!parsed) return auth_error(fmt::format("token response was not JSON: {}", parsed.error().message));
    json = std::move(*parsed);
    const std::string key(field);
    if (!json.is_object() || !json.contains(key) || !json[key].is_string()) {
        return auth_error(fmt::format("provider '{}': no `{}` in token response", provider, field));
    }
    AuthOutcome outcome;
    outcome.vars.emplace("token", json[key].get<std::string>());
    // Only a non-negative integer sets an expiry: 3600 does, while -5, 1.5 or "3600" leave
    // expires_at untouched and the token is still returned.
    if (json.contains("expires_in")) {
        const auto& lifetime = json["expires_in"];
        if (lifetime.is_number_unsigned()) {
            outcome.expires_at = expiry_from_seconds(lifetime.get<std::uint64_t>());
        } else if (lifetime.is_number_integer() && lifetime.get<std::int64_t>() >= 0) {
            outcome.expires_at = expiry_from_seconds(static_cast<std::uint64_t>(lifetime.get<std::int64_t>()));
        }
    }
    return outcome;
}

// The tenant is added only if one was chosen; otherwise the object is dumped as it came.
std::string firebase_body(nlohmann::ordered_json object, const std::optional<std::string>& tenant) {
    if (tenant) object["tenantId"] = *tenant;
    return object.dump();
}

IntegrationAuthResolver::IntegrationAuthResolver(Options options)
    : options_(std::move(options)), clerk_sessions_(std::make_unique<clerk::ClerkSessions>()) {}

// Defined here, where ClerkSessions is a complete type, as unique_ptr needs to delete it.
IntegrationAuthResolver::~IntegrationAuthResolver() = default;

void IntegrationAuthResolver::clear() { clerk_sessions_->clear(); }

asio::awaitable<EngineResult<AuthOutcome>> IntegrationAuthResolver::resolve(const schema::AuthProvider& provider,
                                                                            const ResolveContext& context) {
    if (!provider.integration) {
        co_return auth_error(fmt::format("integration provider '{}' has no `integration` set", provider.name));
    }
    // These locals are passed on by reference. They live in this coroutine's frame, and each
    // branch awaits its routine before returning, so they outlast it.
    const Cfg cfg(provider.config, context.env);
    Http client(options_.ca_file, options_.timeout);
    switch (*provider.integration) {
        case AuthIntegration::Keycloak:
        case AuthIntegration::Auth0:
            co_return co_await oauth2(*provider.integration, client, provider, cfg, context);
        case AuthIntegration::Supabase: co_return co_await supabase(client, provider, cfg, context);
        case AuthIntegration::Firebase: co_return co_await firebase(client, provider, cfg, context, options_);
        case AuthIntegration::Clerk:
            co_return co_await clerk(client, provider, cfg, context, options_, *clerk_sessions_);
    }
    // Reached only if the value matches none of the cases above.
    co_return auth_error(fmt::format("integration provider '{}' names an unknown service", provider.name));
}

}  // namespace morvane::engine::auth::integration
