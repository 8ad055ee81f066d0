#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/auth/oauth_types.hpp>
#include <morvane/engine/auth/request_signer.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/auth_provider.hpp>
#include <morvane/schema/environment.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::auth {

// Expiry is monotonic, so changes of the wall clock neither expire nor extend a credential.
using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

// One resolved credential.
struct AuthOutcome {
    schema::TextMap vars;  // join the send's variables, so {{token}} and the like resolve
    std::optional<Clock::time_point> expires_at;  // none: reused until invalidated or cleared
    std::optional<AwsCredentials> aws;            // the request is signed with these instead

    bool operator==(const AuthOutcome&) const = default;
};

struct CachedToken {
    AuthOutcome outcome;
    Clock::time_point stored_at;
};

// What every resolver sees besides the provider, borrowed for one resolution.
struct ResolveContext {
    const schema::Environment& env;
    const schema::TextMap& secrets;
    std::string workspace;  // "." when the caller gives none
    std::optional<std::string> sender;
    std::optional<std::string> org;
};

// A scripted, request-based or integration resolver.
class AuthResolver {
public:
    virtual ~AuthResolver() = default;
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                                      const ResolveContext& context) = 0;
    // Forgets what the resolver keeps between resolutions, as clearing the token cache does.
    virtual void clear() {}
};

// The OAuth 2.0 and OpenID Connect resolver, with the sign-in state it remembers.
class OAuthResolver {
public:
    virtual ~OAuthResolver() = default;
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                                      const schema::OAuthConfig& config,
                                                                      const ResolveContext& context) = 0;
    // Forgets remembered refresh tokens and pending sign-ins; discovered endpoints stay.
    virtual void clear() = 0;
    virtual bool cancel_flow(std::string_view flow_id) = 0;

    virtual boost::asio::awaitable<EngineResult<oauth::Endpoints>> endpoints_for(std::string issuer) = 0;
    virtual boost::asio::awaitable<EngineResult<oauth::PendingAuthorization>> begin_authorization(
        const schema::AuthProvider& provider, const ResolveContext& context) = 0;
    // The credential of a completed browser sign-in; `sender` must be the begin's.
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> await_authorization(
        const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender) = 0;
    virtual boost::asio::awaitable<EngineResult<oauth::PendingDeviceAuthorization>> begin_device_authorization(
        const schema::AuthProvider& provider, const ResolveContext& context) = 0;
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> await_device_authorization(
        const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender) = 0;
    // The users the provider's directory or userinfo endpoint lists, read with `token`.
    virtual boost::asio::awaitable<EngineResult<std::vector<oauth::OidcUser>>> fetch_senders(
        const schema::AuthProvider& provider, const ResolveContext& context, std::string token) = 0;
};

// The AWS credentials of a provider: its base keys, or a sender's assumed role.
class AwsCredentialResolver {
public:
    virtual ~AwsCredentialResolver() = default;
    virtual boost::asio::awaitable<EngineResult<AuthOutcome>> resolve(const schema::AuthProvider& provider,
                                                                      const schema::AwsSigV4Config& config,
                                                                      const ResolveContext& context) = 0;
};

// The resolvers by provider kind; a kind left empty answers that it is not built in.
struct AuthResolvers {
    std::shared_ptr<AuthResolver> script;
    std::shared_ptr<AuthResolver> integration;
    std::shared_ptr<AuthResolver> request;
    std::shared_ptr<OAuthResolver> oauth;
    std::shared_ptr<AwsCredentialResolver> aws;
};

// Provider name, NUL, sender, NUL, organisation; an absent part is written as nothing.
std::string cache_key(std::string_view provider, const std::optional<std::string>& sender,
                      const std::optional<std::string>& org);

// A lifetime announced by a server or script, shortened by 30 seconds to at least 1 second.
// A lifetime too large for the clock counts as none.
std::optional<Clock::time_point> expiry_from_seconds(std::optional<std::uint64_t> seconds);
std::optional<Clock::time_point> expiry_from_seconds(std::optional<std::uint64_t> seconds, Clock::time_point now);

}  // namespace morvane::engine::auth
