/*
 * Answers the Authenticator's coroutine calls and supplies the helpers for cached credentials.
 * Resolving a provider and the OAuth calls ignore their arguments and return a NotImplemented
 * error, as a value rather than an exception. resolve_as goes through resolve_for, so the two give
 * the same answer. cache_key and expiry_from_seconds use no Authenticator state: one names a
 * credential by provider, sender and org, the other turns a lifetime in seconds into a point on
 * Clock.
 */
#include <morvane/engine/auth/authenticator.hpp>

#include <algorithm>

#include <morvane/engine/engine.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::auth {

boost::asio::awaitable<EngineResult<AuthOutcome>> Authenticator::resolve_for(const schema::AuthProvider&,
                                                                             const schema::Environment&,
                                                                             const SendCtx&,
                                                                             std::optional<std::string>,
                                                                             std::optional<std::string>) {
    co_return EngineError(EngineError::NotImplemented{"credentials of auth providers cannot be resolved yet"});
}

boost::asio::awaitable<EngineResult<AuthOutcome>> Authenticator::resolve_as(const schema::AuthProvider& provider,
                                                                            const schema::Environment& env,
                                                                            const SendCtx& sources,
                                                                            std::optional<std::string> sender) {
    // Empty, since this call carries no org. It is a named value because GCC 12 may destroy a
    // temporary argument of a co_await expression twice.
    std::optional<std::string> no_org;
    auto outcome = co_await resolve_for(provider, env, sources, std::move(sender), std::move(no_org));
    co_return outcome;
}

namespace {

// One source for the error, so the OAuth calls above the helpers answer with the same text.
EngineError no_oauth() { return EngineError(EngineError::NotImplemented{"OAuth sign-ins cannot be run yet"}); }

}  // namespace

boost::asio::awaitable<EngineResult<oauth::Endpoints>> Authenticator::discover_oidc(std::string) {
    co_return no_oauth();
}

boost::asio::awaitable<EngineResult<oauth::PendingAuthorization>> Authenticator::begin_authorization(
    const schema::AuthProvider&, const schema::Environment&, const SendCtx&, std::optional<std::string>) {
    co_return no_oauth();
}

boost::asio::awaitable<EngineResult<AuthOutcome>> Authenticator::await_authorization(const schema::AuthProvider&,
                                                                                     std::string,
                                                                                     std::optional<std::string>) {
    co_return no_oauth();
}

boost::asio::awaitable<EngineResult<oauth::PendingDeviceAuthorization>> Authenticator::begin_device_authorization(
    const schema::AuthProvider&, const schema::Environment&, const SendCtx&, std::optional<std::string>) {
    co_return no_oauth();
}

boost::asio::awaitable<EngineResult<AuthOutcome>> Authenticator::await_device_authorization(
    const schema::AuthProvider&, std::string, std::optional<std::string>) {
    co_return no_oauth();
}

boost::asio::awaitable<EngineResult<std::vector<oauth::OidcUser>>> Authenticator::fetch_oidc_senders(
    const schema::AuthProvider&, const schema::Environment&, const SendCtx&) {
    co_return no_oauth();
}

// The NUL after provider and sender is written even when a part is absent, which keeps the
// positions apart: sender "a" without org gives "p\0a\0", org "a" without sender gives "p\0\0a".
// An absent part and an empty one give the same key.
std::string cache_key(std::string_view provider, const std::optional<std::string>& sender,
                      const std::optional<std::string>& org) {
    std::string key(provider);
    key += '\0';
    if (sender) key += *sender;
    key += '\0';
    if (org) key += *org;
    return key;
}

// None means no expiry is known or the lifetime reaches past what Clock can hold. A lifetime of
// 3600 gives now + 3570 s; 30 or less gives now + 1 s, as the subtraction stops at 0 and is then
// raised to 1.
std::optional<Clock::time_point> expiry_from_seconds(std::optional<std::uint64_t> seconds, Clock::time_point now) {
    if (!seconds) return std::nullopt;
    // The margin makes a token count as expired before the server stops accepting it.
    const std::uint64_t usable = std::max<std::uint64_t>(*seconds > 30 ? *seconds - 30 : 0, 1);
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    // Compared before adding, because now + usable would overflow near the end of Clock. It also
    // keeps usable within the signed 64 bits of the cast below.
    if (room <= 0 || usable >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(usable));
}

std::optional<Clock::time_point> expiry_from_seconds(std::optional<std::uint64_t> seconds) {
    return expiry_from_seconds(seconds, Clock::now());
}

}  // namespace morvane::engine::auth
