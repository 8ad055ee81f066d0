#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <morvane/engine/auth/authenticator.hpp>
#include <morvane/engine/auth/outcome.hpp>

namespace morvane::engine::auth {

struct KeyResolution;

// The credential resolver of an engine: resolves a provider by its kind through the resolvers
// it is given, keeps every credential in a token cache and resolves each (provider, sender,
// organisation) at most once at a time; the callers queued behind a resolution share its outcome.
class CachingAuthenticator final : public Authenticator {
public:
    explicit CachingAuthenticator(AuthResolvers resolvers, Now now = Clock::now);
    ~CachingAuthenticator() override;

    boost::asio::awaitable<EngineResult<std::optional<Credential>>> resolve(const schema::Request& request,
                                                                            const schema::Environment& env,
                                                                            const SendCtx& ctx) override;
    boost::asio::awaitable<EngineResult<AuthOutcome>> resolve_for(const schema::AuthProvider& provider,
                                                                  const schema::Environment& env,
                                                                  const SendCtx& sources,
                                                                  std::optional<std::string> sender,
                                                                  std::optional<std::string> org) override;
    // Bypasses the cache; only `resolve_for` calls it, holding the key's lock.
    boost::asio::awaitable<EngineResult<AuthOutcome>> resolve_uncached(const schema::AuthProvider& provider,
                                                                       const schema::Environment& env,
                                                                       const SendCtx& sources,
                                                                       const std::optional<std::string>& sender,
                                                                       const std::optional<std::string>& org);
    EngineResult<schema::Request> inject_body(const schema::Request& request, const schema::AuthInject& inject,
                                              const schema::Environment& env, bool strict) const override;

    // A copy of the key's outcome while it is unexpired.
    std::optional<AuthOutcome> cached(const std::string& key) const;
    // Stores a credential under the key, replacing any entry, as a completed sign-in does.
    void store(const std::string& key, AuthOutcome outcome);
    std::optional<Invalidation> invalidate_for(const AuthIdentity& identity) override;
    void clear_cache() override;
    bool cancel_flow(std::string_view flow_id) override;

    boost::asio::awaitable<EngineResult<oauth::Endpoints>> discover_oidc(std::string issuer) override;
    boost::asio::awaitable<EngineResult<oauth::PendingAuthorization>> begin_authorization(
        const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources,
        std::optional<std::string> sender) override;
    boost::asio::awaitable<EngineResult<AuthOutcome>> await_authorization(const schema::AuthProvider& provider,
                                                                          std::string flow_id,
                                                                          std::optional<std::string> sender) override;
    boost::asio::awaitable<EngineResult<oauth::PendingDeviceAuthorization>> begin_device_authorization(
        const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources,
        std::optional<std::string> sender) override;
    boost::asio::awaitable<EngineResult<AuthOutcome>> await_device_authorization(
        const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender) override;
    boost::asio::awaitable<EngineResult<std::vector<oauth::OidcUser>>> fetch_oidc_senders(
        const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources) override;

private:
    std::shared_ptr<KeyResolution> slot_for(const std::string& key);

    AuthResolvers resolvers_;
    Now now_;
    mutable std::mutex cache_mutex_;
    std::map<std::string, CachedToken> cache_;
    std::mutex locks_mutex_;
    std::map<std::string, std::shared_ptr<KeyResolution>> locks_;
};

}  // namespace morvane::engine::auth
