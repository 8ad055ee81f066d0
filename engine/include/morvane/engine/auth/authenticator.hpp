#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/oauth_types.hpp>
#include <morvane/engine/auth/outcome.hpp>
#include <morvane/engine/auth/request_signer.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_inject.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine {
struct SendCtx;
}

namespace morvane::engine::auth {

// Which cached credential a send used.
struct AuthIdentity {
    std::string provider;
    std::optional<std::string> sender;
    std::optional<std::string> org;  // never empty

    bool operator==(const AuthIdentity&) const = default;
};

// The credential of one request, resolved but not yet placed: the engine places `inject`
// (its template still holding placeholders such as {{token}}) and fills it from `variables`.
struct Credential {
    schema::TextMap variables;
    std::optional<schema::AuthInject> inject;  // absent when the request is signed instead
    std::optional<AuthIdentity> identity;      // only for a named provider
    std::optional<SigningPlan> signing;

    bool operator==(const Credential&) const = default;
};

// What dropping a cached token reports, in whole milliseconds, never below 0.
struct Invalidation {
    std::uint64_t tokenAgeMs = 0;
    std::optional<std::uint64_t> advertisedRemainingMs;  // only when the token had an expiry
};

// Credential resolution, the token cache and body injection.
class Authenticator {
public:
    virtual ~Authenticator() = default;

    // The credential the request's auth reference names (provider lookup, injection choice and
    // checks, cached resolution, inline credentials); none when the request needs none.
    virtual boost::asio::awaitable<EngineResult<std::optional<Credential>>> resolve(const schema::Request& request,
                                                                                    const schema::Environment& env,
                                                                                    const SendCtx& ctx) = 0;

    // One provider's credential for a sender and organisation, from the token cache or
    // resolved afresh; an empty organisation is none. `sources` gives the loaded providers,
    // the project secrets and the workspace folder.
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> resolve_for(const schema::AuthProvider& provider,
                                                                          const schema::Environment& env,
                                                                          const SendCtx& sources,
                                                                          std::optional<std::string> sender,
                                                                          std::optional<std::string> org);
    // As `resolve_for` with no organisation.
    boost::asio::awaitable<EngineResult<AuthOutcome>> resolve_as(const schema::AuthProvider& provider,
                                                                 const schema::Environment& env,
                                                                 const SendCtx& sources,
                                                                 std::optional<std::string> sender);

    // Places a credential inside the body, the gRPC message, the GraphQL variables or the MCP
    // arguments, at the injection's dotted path.
    virtual EngineResult<schema::Request> inject_body(const schema::Request& request, const schema::AuthInject& inject,
                                                      const schema::Environment& env, bool strict) const = 0;

    // Drops the identity's cached token; none when nothing was cached.
    virtual std::optional<Invalidation> invalidate_for(const AuthIdentity& identity) = 0;
    virtual void clear_cache() = 0;
    virtual bool cancel_flow(std::string_view flow_id) = 0;

    // The interactive OAuth sign-ins, discovery and sender listing; an authenticator without
    // an OAuth resolver answers that they are not built in.
    virtual boost::asio::awaitable<EngineResult<oauth::Endpoints>> discover_oidc(std::string issuer);
    virtual boost::asio::awaitable<EngineResult<oauth::PendingAuthorization>> begin_authorization(
        const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources,
        std::optional<std::string> sender);
    // Caches the credential under the flow's sender.
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> await_authorization(
        const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender);
    virtual boost::asio::awaitable<EngineResult<oauth::PendingDeviceAuthorization>> begin_device_authorization(
        const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources,
        std::optional<std::string> sender);
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> await_device_authorization(
        const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender);
    virtual boost::asio::awaitable<EngineResult<std::vector<oauth::OidcUser>>> fetch_oidc_senders(
        const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources);
};

// Lets requests without auth through and refuses every credential: no resolver is built in yet.
std::shared_ptr<Authenticator> unavailable_authenticator();

}  // namespace morvane::engine::auth
