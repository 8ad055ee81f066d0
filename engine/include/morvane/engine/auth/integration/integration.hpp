#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <morvane/engine/auth/integration/http.hpp>
#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::auth::clerk {
class ClerkSessions;
}

namespace morvane::engine::auth::integration {

// Where the identity services are that no provider key names, and whom their TLS trusts;
// tests point them at stand-ins.
struct Options {
    std::string identity_toolkit_origin = "https://identitytoolkit.googleapis.com";
    std::string google_token_url = "https://oauth2.googleapis.com/token";
    std::string google_scope = "https://www.googleapis.com/auth/cloud-platform";
    std::string clerk_api = "https://api.clerk.com";
    std::optional<std::string> ca_file;  // trusted instead of the system's authorities
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // of each identity or listing request
};

// A provider's `config` with the environment's variables filled in. A key counts only when
// its value is not empty.
class Cfg {
public:
    Cfg(const schema::TextMap& config, const schema::Environment& env);
    std::optional<std::string> get(std::string_view key) const;

private:
    schema::TextMap values_;
};

// Each "{{name}}" of an environment variable replaced by its value, variables taken in
// ascending name order; no dynamic values, unknown placeholders stay.
std::string substitute(std::string_view text, const schema::Environment& env);

// The login name and password of the chosen sender; `kind` names the service in messages.
EngineResult<std::pair<std::string, std::string>> sender_credentials(const schema::AuthProvider& provider,
                                                                      const Cfg& cfg, const ResolveContext& context,
                                                                      std::string_view kind);
// The token under `field` of a JSON token reply, with the lifetime of its "expires_in".
EngineResult<AuthOutcome> outcome_from_json(std::string_view reply, std::string_view field,
                                            std::string_view provider);
// The Identity Toolkit sign-in body: the object, then "tenantId" when a tenant is chosen.
std::string firebase_body(nlohmann::ordered_json object, const std::optional<std::string>& tenant);

boost::asio::awaitable<EngineResult<AuthOutcome>> oauth2(schema::AuthIntegration integration, Http& client,
                                                         const schema::AuthProvider& provider, const Cfg& cfg,
                                                         const ResolveContext& context);
boost::asio::awaitable<EngineResult<AuthOutcome>> supabase(Http& client, const schema::AuthProvider& provider,
                                                           const Cfg& cfg, const ResolveContext& context);
boost::asio::awaitable<EngineResult<AuthOutcome>> firebase(Http& client, const schema::AuthProvider& provider,
                                                           const Cfg& cfg, const ResolveContext& context,
                                                           const Options& options);

// The resolver of "integration" providers: signs in to the service the provider names. Holds
// its options and the sessions of Clerk impersonations; each resolution makes its own client.
class IntegrationAuthResolver final : public AuthResolver {
public:
    explicit IntegrationAuthResolver(Options options = {});
    ~IntegrationAuthResolver() override;
    boost::asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                              const ResolveContext& context) override;
    void clear() override;
    const Options& options() const { return options_; }

private:
    Options options_;
    std::unique_ptr<clerk::ClerkSessions> clerk_sessions_;
};

}  // namespace morvane::engine::auth::integration
