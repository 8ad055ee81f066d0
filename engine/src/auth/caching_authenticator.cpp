/*
 * Turns the auth reference of a request into a credential to place in it or a plan to sign it
 * with, and caches what providers return per provider, sender and org. resolve chooses between a
 * named provider, inline auth and a bare placement; named providers go through resolve_for, which
 * looks in the cache and lets one caller per key at a time do the work in resolve_uncached. The
 * interactive OAuth flows store their result under the same keys, so later sends find it. One
 * mutex guards the cache and another the map of per-key slots, and neither is held across a
 * co_await.
 */
#include <morvane/engine/auth/caching_authenticator.hpp>

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include <morvane/engine/auth/inject.hpp>
#include <morvane/engine/auth/inline_auth.hpp>
#include <morvane/engine/engine.hpp>
#include <morvane/engine/substitute.hpp>
#include <morvane/engine/text.hpp>

#include "auth/auth_error.hpp"
#include "morvane/engine/async_lock.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth {

namespace asio = boost::asio;
using schema::AuthProviderKind;

// The lock of one cache key, and how its last resolution ended.
struct KeyResolution {
    const std::shared_ptr<AsyncLock> lock = std::make_shared<AsyncLock>();

    // Read by a caller before it queues for the lock; failure_since later compares against this
    // number to see whether a resolution ended in the meantime.
    std::uint64_t finished() {
        std::lock_guard guard(mutex);
        return count;
    }

    // A success passes no error, which also erases an older failure, so only the latest ending is
    // remembered.
    void finish(std::optional<EngineError> failed) {
        std::lock_guard guard(mutex);
        ++count;
        failure = std::move(failed);
    }

    // The failure of a resolution that ended after the caller saw `seen` of them.
    std::optional<EngineError> failure_since(std::uint64_t seen) {
        std::lock_guard guard(mutex);
        // A caller that saw 3 and still finds 3 knows nobody finished while it waited and gets
        // nothing, so it resolves for itself. If the count is now 4, it receives the latest
        // failure, or nothing when that resolution succeeded.
        if (count == seen) return std::nullopt;
        return failure;
    }

private:
    std::mutex mutex;  // held for one field operation, never across a wait
    std::uint64_t count = 0;
    std::optional<EngineError> failure;
};

namespace {

// An empty org counts as none, so both spellings share one cache key and one lock.
std::optional<std::string> normalised_org(std::optional<std::string> org) {
    if (org && org->empty()) return std::nullopt;
    return org;
}

std::uint64_t whole_ms(Clock::duration d) {
    // A negative duration would wrap to a huge number in the unsigned result, so it is reported as
    // 0. This happens when an expiry has passed or the clock has moved back.
    if (d < Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Kinds whose resolver is plugged in by later work.
std::string_view not_built_message(AuthProviderKind kind) {
    switch (kind) {
        case AuthProviderKind::Script: return "script auth providers cannot be resolved yet";
        case AuthProviderKind::Integration: return "integration auth providers cannot be resolved yet";
        case AuthProviderKind::Request: return "request auth providers cannot be resolved yet";
        case AuthProviderKind::Oauth2: return "oauth2 auth providers cannot be resolved yet";
        case AuthProviderKind::AwsSigV4: return "awsSigV4 auth providers cannot be resolved yet";
    }
    return "auth providers of this kind cannot be resolved yet";
}

}  // namespace

CachingAuthenticator::CachingAuthenticator(AuthResolvers resolvers, Now now)
    : resolvers_(std::move(resolvers)), now_(std::move(now)) {}

CachingAuthenticator::~CachingAuthenticator() = default;

// An empty optional is a success that means the request needs no credential, which is distinct
// from an error. Only the provider path sets an identity and uses the cache; inline credentials
// are worked out afresh on each call.
asio::awaitable<EngineResult<std::optional<Credential>>> CachingAuthenticator::resolve(const schema::Request& request,
                                                                                       const schema::Environment& env,
                                                                                       const SendCtx& ctx) {
    if (!request.auth) co_return std::optional<Credential>{};
    const schema::AuthRef& ref = *request.auth;
    Credential credential;

    if (!ref.provider.empty()) {
        const auto found = std::find_if(ctx.providers.begin(), ctx.providers.end(),
                                        [&](const schema::AuthProvider& p) { return p.name == ref.provider; });
        if (found == ctx.providers.end()) co_return auth_error(fmt::format("unknown auth provider '{}'", ref.provider));
        const schema::AuthProvider& provider = *found;
        schema::AuthInject inject = choose_inject(ref, &provider);
        // Refused only when the reference or the provider spells out a placement. The one
        // choose_inject returned is not enough to judge by, so the two sources are tested
        // directly.
        if (provider.kind == AuthProviderKind::AwsSigV4 && (ref.inject || provider.inject)) {
            co_return auth_error(fmt::format(
                "auth provider '{}' signs the request with AWS SigV4, which covers the whole request (method, path, "
                "query, headers, body) — it cannot also place a templated credential. Remove the `inject`",
                provider.name));
        }
        // The placement is checked before the provider is asked, so a request that cannot carry
        // the credential does not cost a token exchange.
        if (auto refused = validate_inject(request, inject, provider.name)) co_return std::move(*refused);
        const std::optional<std::string> org = normalised_org(ref.org);
        auto outcome = co_await resolve_for(provider, env, ctx, ref.sender, org);
        if (!outcome) co_return std::move(outcome).error();
        // Names the cache entry behind this credential, with the org already normalised;
        // invalidate_for builds the same key from it.
        credential.identity = AuthIdentity{provider.name, ref.sender, org};
        credential.variables = std::move(outcome->vars);
        // AWS keys lead to a signing plan instead of a placement. Region and service are
        // substituted here on every call rather than cached with the keys, so a change of
        // environment variables takes effect at once.
        if (outcome->aws) {
            const schema::AwsSigV4Config config = provider.aws.value_or(schema::AwsSigV4Config{});
            credential.signing = SigningPlan{*outcome->aws, substitute(config.region, env.variables),
                                             substitute(config.service, env.variables)};
        } else {
            credential.inject = std::move(inject);
        }
        co_return std::optional<Credential>(std::move(credential));
    }

    if (!ref.inlineAuth) {
        // The request's own placement of a credential it writes with its variables.
        if (!ref.inject) co_return std::optional<Credential>{};
        if (auto refused = validate_inject(request, *ref.inject, "inline")) co_return std::move(*refused);
        credential.inject = *ref.inject;
        co_return std::optional<Credential>(std::move(credential));
    }
    // A user name may read a variable; the password is always the secret.
    schema::InlineAuth own = *ref.inlineAuth;
    if (own.username) own.username = substitute(*own.username, env.variables);
    auto resolved = inline_auth::resolve(own, secrets_of(ctx), request.name);
    if (!resolved) co_return std::move(resolved).error();
    // A placement written in the reference wins over the one that comes with the inline scheme.
    // The check has to wait until after the resolve here, since the default placement is part of
    // its result.
    schema::AuthInject inject = ref.inject ? *ref.inject : resolved->inject;
    if (auto refused = validate_inject(request, inject, "inline")) co_return std::move(*refused);
    credential.variables = std::move(resolved->outcome.vars);
    credential.inject = std::move(inject);
    co_return std::optional<Credential>(std::move(credential));
}

// Returns a cached outcome or resolves the provider, with at most one resolution per slot running
// at a time. Callers that arrive meanwhile wait and then share its success or its failure rather
// than each contacting the provider.
asio::awaitable<EngineResult<AuthOutcome>> CachingAuthenticator::resolve_for(const schema::AuthProvider& provider,
                                                                             const schema::Environment& env,
                                                                             const SendCtx& sources,
                                                                             std::optional<std::string> sender,
                                                                             std::optional<std::string> org) {
    org = normalised_org(std::move(org));
    const std::string key = cache_key(provider.name, sender, org);
    // The usual case: a live entry is returned without touching the per-key lock.
    if (auto hit = cached(key)) co_return std::move(*hit);

    const std::shared_ptr<KeyResolution> slot = slot_for(key);
    // Must be read before waiting for the lock. Read afterwards, it would already include the
    // failure of the resolution ahead, and every waiter would try again in turn.
    const std::uint64_t seen = slot->finished();
    auto guard = co_await slot->lock->acquire();
    if (!guard) co_return auth_error(fmt::format("resolving auth provider '{}' was cancelled", provider.name));
    // The lock is released by hand on every way out: GCC 12 may keep a finished coroutine's
    // frame, and so the guard in it, alive until its caller's statement ends.
    if (auto hit = cached(key)) {  // stored by a resolution that held the lock before
        guard.reset();
        co_return std::move(*hit);
    }
    // Queued behind a resolution that failed: trying again would make each waiter wait as long
    // again (a silent token endpoint times out once per waiter). A later caller tries afresh.
    if (auto failed = slot->failure_since(seen)) {
        guard.reset();
        co_return std::move(*failed);
    }
    auto outcome = co_await resolve_uncached(provider, env, sources, sender, org);
    // Looked up after the resolve, as the cancellation may have arrived while it was running.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // A cancelled run is neither cached nor counted as finished. It says nothing about the
    // provider, so the next waiter finds no new failure and resolves for itself.
    if (state.cancelled() == asio::cancellation_type::none) {
        // Store, then record the ending, then release the lock: the next holder looks first in the
        // cache and then at the failure, and both must be up to date by the time it gets in.
        if (outcome) store(key, outcome.value());
        slot->finish(outcome ? std::nullopt : std::optional<EngineError>(outcome.error()));
    }
    guard.reset();
    // A resolver may still succeed after the cancellation; that result is dropped and the caller
    // is told of the cancellation. A failed outcome keeps its own error.
    if (outcome && state.cancelled() != asio::cancellation_type::none) {
        co_return auth_error(fmt::format("resolving auth provider '{}' was cancelled", provider.name));
    }
    co_return outcome;
}

namespace {

// A provider is handed only the secrets its own `secretRefs` name: the send's context also holds
// the request's inline secrets, which a provider naming them would otherwise send to its token host.
schema::TextMap own_secrets(const schema::AuthProvider& provider, const SendCtx& sources) {
    schema::TextMap own;
    const schema::TextMap& all = secrets_of(sources);
    for (const std::string& name : provider.secretRefs) {
        // A name that is not among the send's secrets is skipped without an error, so the resolver
        // sees it as absent.
        if (const auto found = all.find(name); found != all.end()) own.insert_or_assign(name, found->second);
    }
    return own;
}

}  // namespace

asio::awaitable<EngineResult<AuthOutcome>> CachingAuthenticator::resolve_uncached(
    const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources,
    const std::optional<std::string>& sender, const std::optional<std::string>& org) {
    // The secrets and the context live in this coroutine's frame, which lasts until the awaited
    // resolver has finished.
    const schema::TextMap secrets = own_secrets(provider, sources);
    const ResolveContext context{env, secrets, sources.workspace ? sources.workspace->string() : ".", sender, org};
    // Tested before the kind is dispatched, so a chosen org is never silently ignored by a
    // provider that has no use for it. The other kinds receive the org in the context.
    if (org && (provider.kind == AuthProviderKind::Oauth2 || provider.kind == AuthProviderKind::AwsSigV4)) {
        co_return auth_error(fmt::format(
            "auth provider '{}' ({}) has no organization mechanism, so org '{}' cannot be chosen — pick the identity "
            "with a sender, or the tenant with a header/query",
            provider.name, provider.kind == AuthProviderKind::Oauth2 ? "OAuth 2.0" : "AWS SigV4", *org));
    }
    switch (provider.kind) {
        case AuthProviderKind::Script:
            // Where no resolver is plugged in, the case breaks out of the switch and ends in the
            // NotImplemented error after it.
            if (!resolvers_.script) break;
            co_return co_await resolvers_.script->resolve(provider, context);
        case AuthProviderKind::Integration:
            if (!resolvers_.integration) break;
            co_return co_await resolvers_.integration->resolve(provider, context);
        case AuthProviderKind::Request:
            if (!resolvers_.request) break;
            co_return co_await resolvers_.request->resolve(provider, context);
        case AuthProviderKind::Oauth2:
            // The configuration is checked before the resolver, so a provider without its oauth
            // block gets the message about the block even when no OAuth resolver is plugged in.
            if (!provider.oauth) {
                co_return auth_error(fmt::format(
                    "OAuth provider '{}' has no `oauth` configuration (grant, clientId, issuer/tokenUrl)", provider.name));
            }
            if (!resolvers_.oauth) break;
            co_return co_await resolvers_.oauth->resolve(provider, *provider.oauth, context);
        case AuthProviderKind::AwsSigV4:
            if (!provider.aws) {
                co_return auth_error(fmt::format(
                    "AWS provider '{}' has no `aws` configuration (region, service, credential references)",
                    provider.name));
            }
            if (!resolvers_.aws) break;
            co_return co_await resolvers_.aws->resolve(provider, *provider.aws, context);
    }
    co_return EngineError(EngineError::NotImplemented{not_built_message(provider.kind)});
}

EngineResult<schema::Request> CachingAuthenticator::inject_body(const schema::Request& request,
                                                                const schema::AuthInject& inject,
                                                                const schema::Environment& env, bool strict) const {
    // Works on a copy, so the caller's request is unchanged whether or not the injection succeeds.
    schema::Request out = request;
    // The qualifier is needed: an unqualified name would find this member function and not the
    // free one.
    if (auto failed = auth::inject_body(out, inject, env, strict)) return std::move(*failed);
    return out;
}

// Returns a copy, so the outcome stays usable after the mutex is released and the entry replaced.
// An expired entry counts as a miss but is left in place; the next store overwrites it.
std::optional<AuthOutcome> CachingAuthenticator::cached(const std::string& key) const {
    const Clock::time_point now = now_();
    std::lock_guard lock(cache_mutex_);
    const auto entry = cache_.find(key);
    if (entry == cache_.end()) return std::nullopt;
    // An outcome without an expiry stays valid until it is replaced, invalidated or cleared. One
    // that expires exactly now is already treated as expired.
    if (entry->second.outcome.expires_at && now >= *entry->second.outcome.expires_at) return std::nullopt;
    return entry->second.outcome;
}

void CachingAuthenticator::store(const std::string& key, AuthOutcome outcome) {
    // The time of storing is kept next to the outcome so that invalidate_for can tell how old the
    // token was.
    CachedToken token{std::move(outcome), now_()};
    std::lock_guard lock(cache_mutex_);
    cache_.insert_or_assign(key, std::move(token));
}

// Drops one entry so that the next resolve fetches anew, and reports how old it was. No value
// means nothing was cached under that identity. A token stored 90 seconds ago with an hour to live
// gives an age of 90000 ms and 3510000 ms remaining.
std::optional<Invalidation> CachingAuthenticator::invalidate_for(const AuthIdentity& identity) {
    const std::string key = cache_key(identity.provider, identity.sender, normalised_org(identity.org));
    std::optional<CachedToken> dropped;
    {
        std::lock_guard lock(cache_mutex_);
        // extract finds and removes the entry in one step under the lock, so when two callers
        // invalidate the same identity only one gets the report. Expiry is not tested, so an
        // expired entry is reported too, with 0 ms remaining.
        if (auto node = cache_.extract(key)) dropped = std::move(node.mapped());
    }
    if (!dropped) return std::nullopt;
    const Clock::time_point now = now_();
    Invalidation out;
    out.tokenAgeMs = whole_ms(now - dropped->stored_at);
    if (dropped->outcome.expires_at) out.advertisedRemainingMs = whole_ms(*dropped->outcome.expires_at - now);
    return out;
}

// Each mutex is released before the next step, so the two are never held together and the
// resolvers are cleared with neither held.
void CachingAuthenticator::clear_cache() {
    {
        std::lock_guard lock(cache_mutex_);
        cache_.clear();
    }
    {
        // Resolutions under way keep their handles and still store what they find.
        std::lock_guard lock(locks_mutex_);
        // A caller arriving after this gets a new slot, so it may resolve the same key alongside a
        // run that still holds the old one; whichever stores last wins.
        locks_.clear();
    }
    if (resolvers_.oauth) resolvers_.oauth->clear();
    for (const auto& resolver : {resolvers_.script, resolvers_.integration, resolvers_.request}) {
        if (resolver) resolver->clear();
    }
}

bool CachingAuthenticator::cancel_flow(std::string_view flow_id) {
    // Without an OAuth resolver there can be no flow to cancel, and the answer is false.
    return resolvers_.oauth && resolvers_.oauth->cancel_flow(flow_id);
}

namespace {

ResolveContext with_context(const schema::Environment& env, const schema::TextMap& secrets, const SendCtx& sources,
                            const std::optional<std::string>& sender) {
    // The org is left empty because these contexts serve only the OAuth calls below, and OAuth
    // providers have no org mechanism.
    return ResolveContext{env, secrets, sources.workspace ? sources.workspace->string() : ".", sender, std::nullopt};
}

EngineError no_oauth_resolver() {
    return EngineError(EngineError::NotImplemented{not_built_message(AuthProviderKind::Oauth2)});
}

}  // namespace

asio::awaitable<EngineResult<oauth::Endpoints>> CachingAuthenticator::discover_oidc(std::string issuer) {
    if (!resolvers_.oauth) co_return no_oauth_resolver();
    co_return co_await resolvers_.oauth->endpoints_for(std::move(issuer));
}

// Only starts the flow and leaves the cache alone. The token arrives through await_authorization,
// which is called with a flow id.
asio::awaitable<EngineResult<oauth::PendingAuthorization>> CachingAuthenticator::begin_authorization(
    const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources,
    std::optional<std::string> sender) {
    if (!resolvers_.oauth) co_return no_oauth_resolver();
    const schema::TextMap secrets = own_secrets(provider, sources);
    const ResolveContext context = with_context(env, secrets, sources, sender);
    co_return co_await resolvers_.oauth->begin_authorization(provider, context);
}

asio::awaitable<EngineResult<AuthOutcome>> CachingAuthenticator::await_authorization(
    const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender) {
    if (!resolvers_.oauth) co_return no_oauth_resolver();
    auto outcome = co_await resolvers_.oauth->await_authorization(provider, std::move(flow_id), sender);
    // Stored under the key that resolve_for builds for this provider and sender without an org, so
    // the next send uses the token without another sign-in. This does not take the per-key lock,
    // so a resolution running at the same time may overwrite it, or be overwritten.
    if (outcome) store(cache_key(provider.name, sender, std::nullopt), *outcome);
    co_return outcome;
}

asio::awaitable<EngineResult<oauth::PendingDeviceAuthorization>> CachingAuthenticator::begin_device_authorization(
    const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources,
    std::optional<std::string> sender) {
    if (!resolvers_.oauth) co_return no_oauth_resolver();
    const schema::TextMap secrets = own_secrets(provider, sources);
    const ResolveContext context = with_context(env, secrets, sources, sender);
    co_return co_await resolvers_.oauth->begin_device_authorization(provider, context);
}

asio::awaitable<EngineResult<AuthOutcome>> CachingAuthenticator::await_device_authorization(
    const schema::AuthProvider& provider, std::string flow_id, std::optional<std::string> sender) {
    if (!resolvers_.oauth) co_return no_oauth_resolver();
    auto outcome = co_await resolvers_.oauth->await_device_authorization(provider, std::move(flow_id), sender);
    // Cached under the same key as a browser sign-in, so it does not matter to later sends which
    // of the two flows produced the token.
    if (outcome) store(cache_key(provider.name, sender, std::nullopt), *outcome);
    co_return outcome;
}

asio::awaitable<EngineResult<std::vector<oauth::OidcUser>>> CachingAuthenticator::fetch_oidc_senders(
    const schema::AuthProvider& provider, const schema::Environment& env, const SendCtx& sources) {
    if (!resolvers_.oauth) co_return no_oauth_resolver();
    // The listing is done with the provider's own identity, since the senders to choose from are
    // not known yet.
    const std::optional<std::string> no_sender;
    auto outcome = co_await resolve_as(provider, env, sources, no_sender);
    if (!outcome) co_return std::move(outcome).error();
    // The outcome's variables may lack this name; without it there is nothing to authorise the
    // listing with, so the call ends in an error before any senders are requested.
    const auto token = outcome->vars.find("token");
    if (token == outcome->vars.end()) {
        co_return auth_error(fmt::format("auth provider '{}' produced no token to list senders with", provider.name));
    }
    const schema::TextMap secrets = own_secrets(provider, sources);
    const ResolveContext context = with_context(env, secrets, sources, std::nullopt);
    co_return co_await resolvers_.oauth->fetch_senders(provider, context, token->second);
}

// Creates the slot on first use. Callers get a shared handle, so a slot that clear_cache removes
// from the map lives on until its last waiter is done.
std::shared_ptr<KeyResolution> CachingAuthenticator::slot_for(const std::string& key) {
    std::lock_guard lock(locks_mutex_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<KeyResolution>();
    return slot;
}

}  // namespace morvane::engine::auth
