#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/auth/oauth.hpp>
#include <morvane/engine/engine.hpp>

#include "auth/fake_resolver.hpp"
#include "support/route_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using namespace std::chrono_literals;
using auth::AuthOutcome;
using auth::Clock;
using engine::testing::FakeResolver;
using engine::testing::token_outcome;
using Outcome = EngineResult<AuthOutcome>;

namespace {

class TokenCacheTest : public ::testing::Test {
protected:
    void make(std::vector<Outcome> answers) {
        script = std::make_shared<FakeResolver>(std::move(answers));
        auth::AuthResolvers resolvers;
        resolvers.script = script;
        authenticator = std::make_unique<auth::CachingAuthenticator>(resolvers, [this] { return now; });
        provider.name = "p";
        provider.kind = schema::AuthProviderKind::Script;
    }

    // Starts one resolution; it runs when `io` does.
    void spawn(std::optional<Outcome>& out, std::optional<std::string> sender = {}, std::optional<std::string> org = {},
               asio::cancellation_signal* signal = nullptr) {
        auto work = [this, &out, sender, org]() -> asio::awaitable<void> {
            out.emplace(co_await authenticator->resolve_for(provider, env, ctx, sender, org));
        };
        if (signal) {
            asio::co_spawn(io, work, asio::bind_cancellation_slot(signal->slot(), asio::detached));
        } else {
            asio::co_spawn(io, work, asio::detached);
        }
    }

    Outcome resolve(std::optional<std::string> sender = {}, std::optional<std::string> org = {}) {
        std::optional<Outcome> out;
        spawn(out, std::move(sender), std::move(org));
        io.run();
        io.restart();
        return std::move(*out);
    }

    std::string token_of(const Outcome& outcome) { return outcome ? outcome->vars.at("token") : outcome.error().display(); }

    asio::io_context io;
    Clock::time_point now = Clock::time_point{} + 1h;
    std::shared_ptr<FakeResolver> script;
    std::unique_ptr<auth::CachingAuthenticator> authenticator;
    schema::AuthProvider provider;
    schema::Environment env;
    SendCtx ctx;
};

TEST(ExpiryTest, AnnouncedLifetimesLoseThirtySecondsButKeepOne) {
    const Clock::time_point now = Clock::time_point{} + 1h;
    struct Case {
        std::optional<std::uint64_t> seconds;
        std::optional<Clock::duration> usable;
    };
    for (const Case& c : {Case{3600, 3570s}, Case{31, 1s}, Case{30, 1s}, Case{10, 1s}, Case{0, 1s},
                          Case{std::nullopt, std::nullopt}, Case{std::numeric_limits<std::uint64_t>::max(), std::nullopt}}) {
        const auto expiry = auth::expiry_from_seconds(c.seconds, now);
        ASSERT_EQ(expiry.has_value(), c.usable.has_value()) << c.seconds.value_or(0);
        if (c.usable) {
            EXPECT_EQ(*expiry - now, *c.usable) << *c.seconds;
        }
    }
}

TEST(CacheKeyTest, AnEmptySenderIsNoSender) {
    EXPECT_EQ(auth::cache_key("p", std::nullopt, std::nullopt), std::string("p\0\0", 3));
    EXPECT_EQ(auth::cache_key("p", std::string(), std::nullopt), auth::cache_key("p", std::nullopt, std::nullopt));
    EXPECT_EQ(auth::cache_key("p", std::string("s"), std::string("o")), std::string("p\0s\0o", 5));
}

TEST_F(TokenCacheTest, ATokenIsReusedUntilStrictlyBeforeItsExpiry) {
    make({token_outcome("one", now + 10s), token_outcome("two")});
    EXPECT_EQ(token_of(resolve()), "one");
    now += 10s - 1ns;
    EXPECT_EQ(token_of(resolve()), "one");
    now += 1ns;
    EXPECT_FALSE(authenticator->cached(auth::cache_key("p", {}, {})));
    EXPECT_EQ(token_of(resolve()), "two");
    now += 1000h;  // no expiry: kept until invalidated or cleared
    EXPECT_EQ(token_of(resolve()), "two");
    EXPECT_EQ(script->calls, 2);
}

TEST_F(TokenCacheTest, ConcurrentSendsOfOneIdentityResolveOnce) {
    make({token_outcome("one"), token_outcome("two")});
    script->delay = 20ms;
    std::optional<Outcome> first, second;
    spawn(first, "alice");
    spawn(second, "alice");
    io.run();
    EXPECT_EQ(script->calls, 1);
    EXPECT_EQ(token_of(*first), "one");
    EXPECT_EQ(token_of(*second), "one");
}

// Sends queued behind one token request share its failure instead of each asking again in
// turn; a send that comes after the failure asks again.
TEST(QueuedResolutionTest, SendsQueuedBehindAFailingTokenRequestShareItsFailure) {
    // Declared first so that it outlives the resolver's transfers and their timers.
    asio::io_context io;
    engine::testing::RouteServer idp([](const std::string&) {
        return engine::testing::RouteReply{503, "the token service is down", {}, 200ms};
    });
    auth::AuthResolvers resolvers;
    resolvers.oauth = std::make_shared<auth::oauth::OAuthAuthResolver>();
    auth::CachingAuthenticator authenticator(resolvers);
    schema::AuthProvider provider;
    provider.name = "idp";
    provider.kind = schema::AuthProviderKind::Oauth2;
    provider.oauth.emplace();
    provider.oauth->grant = schema::OAuthGrant::ClientCredentials;
    provider.oauth->clientId = "app";
    provider.oauth->tokenUrl = idp.url("/token");
    const schema::Environment env;
    const SendCtx ctx;
    const auto resolve_all = [&](std::size_t count) {
        std::vector<std::optional<Outcome>> outcomes(count);
        for (auto& out : outcomes) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> { out.emplace(co_await authenticator.resolve_for(provider, env, ctx, {}, {})); },
                asio::detached);
        }
        io.run();
        io.restart();
        return outcomes;
    };

    const auto queued = resolve_all(4);
    EXPECT_EQ(idp.seen().size(), 1u);
    for (const auto& out : queued) {
        ASSERT_TRUE(out && !*out);
        EXPECT_NE(out->error().display().find("503"), std::string::npos) << out->error().display();
        EXPECT_EQ(out->error().display(), queued[0]->error().display());
    }
    const auto later = resolve_all(1);
    ASSERT_TRUE(later[0] && !*later[0]);
    EXPECT_EQ(idp.seen().size(), 2u);
}

TEST_F(TokenCacheTest, EachSenderAndOrganisationHasItsOwnEntry) {
    make({token_outcome("a"), token_outcome("b"), token_outcome("c")});
    script->delay = 20ms;
    std::optional<Outcome> alice, bob;
    spawn(alice, "alice");
    spawn(bob, "bob");
    io.run();
    io.restart();
    EXPECT_EQ(script->calls, 2);  // neither waited for the other
    EXPECT_NE(token_of(*alice), token_of(*bob));

    EXPECT_TRUE(authenticator->invalidate_for({"p", "alice", std::nullopt}));
    EXPECT_EQ(token_of(resolve("bob")), token_of(*bob));
    EXPECT_EQ(token_of(resolve("alice")), "c");
    EXPECT_EQ(token_of(resolve(std::nullopt, "acme")), "c");
    EXPECT_EQ(script->orgs.back(), "acme");
    // An empty organisation is none, for the key and for the resolver.
    EXPECT_EQ(token_of(resolve(std::nullopt, "")), "c");
    EXPECT_EQ(script->orgs.back(), std::nullopt);
}

TEST_F(TokenCacheTest, InvalidationReportsAgeAndRemainingLifetime) {
    make({token_outcome("one", now + 11500ms)});
    EXPECT_FALSE(authenticator->invalidate_for({"p", std::nullopt, std::nullopt}));
    ASSERT_TRUE(resolve());
    now += 1500ms;
    auto dropped = authenticator->invalidate_for({"p", std::nullopt, std::nullopt});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->tokenAgeMs, 1500u);
    EXPECT_EQ(dropped->advertisedRemainingMs, 10000u);
    EXPECT_FALSE(authenticator->invalidate_for({"p", std::nullopt, std::nullopt}));

    ASSERT_TRUE(resolve());
    now += 1h;
    dropped = authenticator->invalidate_for({"p", std::nullopt, std::nullopt});
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->advertisedRemainingMs, 0u);
}

TEST_F(TokenCacheTest, AFailureStoresNothingAndKeepsTheOldEntry) {
    make({token_outcome("old", now + 5s), Outcome(EngineError(EngineError::Auth{"no"})), token_outcome("new")});
    ASSERT_TRUE(resolve());
    now += 6s;
    EXPECT_EQ(token_of(resolve()), "auth failed: no");
    // The expired entry is still there, not served.
    EXPECT_FALSE(authenticator->cached(auth::cache_key("p", {}, {})));
    const auto kept = authenticator->invalidate_for({"p", std::nullopt, std::nullopt});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->tokenAgeMs, 6000u);
    EXPECT_EQ(token_of(resolve()), "new");
    EXPECT_EQ(script->calls, 3);
}

TEST_F(TokenCacheTest, AClearDuringAResolutionLetsTheNextOneResolveAlongside) {
    make({token_outcome("one"), token_outcome("two")});
    script->delay = 30ms;
    std::optional<Outcome> first, second;
    spawn(first);
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) {
        authenticator->clear_cache();
        spawn(second);
    });
    io.run();
    EXPECT_EQ(script->calls, 2);
    EXPECT_EQ(token_of(*first), "one");
    EXPECT_EQ(token_of(*second), "two");
}

TEST_F(TokenCacheTest, ACancelledResolutionReleasesTheLockAndStoresNothing) {
    make({token_outcome("one"), token_outcome("two")});
    script->delay = 30ms;
    asio::cancellation_signal holder_signal, waiter_signal;
    std::optional<Outcome> holder, waiter;
    spawn(holder, {}, {}, &holder_signal);
    spawn(waiter, {}, {}, &waiter_signal);
    asio::steady_timer later(io, 10ms);
    later.async_wait([&](auto) {
        waiter_signal.emit(asio::cancellation_type::terminal);
        holder_signal.emit(asio::cancellation_type::terminal);
    });
    io.run();
    io.restart();
    ASSERT_TRUE(holder && waiter);
    EXPECT_FALSE(*holder);
    EXPECT_FALSE(*waiter);
    EXPECT_EQ(script->calls, 1);
    EXPECT_FALSE(authenticator->cached(auth::cache_key("p", {}, {})));
    EXPECT_EQ(token_of(resolve()), "two");  // the lock is free again
}

TEST_F(TokenCacheTest, KindsAreCheckedAndDispatchedBeforeAnyWork) {
    make({token_outcome("one")});
    struct Case {
        schema::AuthProviderKind kind;
        std::optional<std::string> org;
        std::string want;
    };
    const std::vector<Case> cases = {
        {schema::AuthProviderKind::Oauth2, "acme",
         "auth failed: auth provider 'p' (OAuth 2.0) has no organization mechanism, so org 'acme' cannot be chosen — "
         "pick the identity with a sender, or the tenant with a header/query"},
        {schema::AuthProviderKind::AwsSigV4, "acme",
         "auth failed: auth provider 'p' (AWS SigV4) has no organization mechanism, so org 'acme' cannot be chosen — "
         "pick the identity with a sender, or the tenant with a header/query"},
        {schema::AuthProviderKind::Oauth2, std::nullopt,
         "auth failed: OAuth provider 'p' has no `oauth` configuration (grant, clientId, issuer/tokenUrl)"},
        {schema::AuthProviderKind::Oauth2, "",
         "auth failed: OAuth provider 'p' has no `oauth` configuration (grant, clientId, issuer/tokenUrl)"},
        {schema::AuthProviderKind::AwsSigV4, std::nullopt,
         "auth failed: AWS provider 'p' has no `aws` configuration (region, service, credential references)"},
        {schema::AuthProviderKind::Integration, std::nullopt,
         "not implemented: integration auth providers cannot be resolved yet"},
        {schema::AuthProviderKind::Request, "acme", "not implemented: request auth providers cannot be resolved yet"},
    };
    for (const Case& c : cases) {
        provider.kind = c.kind;
        EXPECT_EQ(token_of(resolve(std::nullopt, c.org)), c.want);
    }
    provider.oauth.emplace();
    provider.kind = schema::AuthProviderKind::Oauth2;
    EXPECT_EQ(token_of(resolve()), "not implemented: oauth2 auth providers cannot be resolved yet");
    EXPECT_EQ(script->calls, 0);

    // Without secrets or a folder the resolver sees an empty map and ".".
    provider.kind = schema::AuthProviderKind::Script;
    EXPECT_EQ(token_of(resolve(std::nullopt, "acme")), "one");
    EXPECT_EQ(script->orgs.back(), "acme");
    EXPECT_EQ(script->workspaces.back(), ".");
    EXPECT_EQ(script->secret_counts.back(), 0u);
}

TEST_F(TokenCacheTest, ClearingEmptiesTheCacheAndWhatTheResolversKeep) {
    make({token_outcome("one"), token_outcome("two")});
    EXPECT_EQ(token_of(resolve()), "one");
    authenticator->clear_cache();
    EXPECT_EQ(token_of(resolve()), "two");
    EXPECT_EQ(script->clears, 1);
}

}  // namespace
