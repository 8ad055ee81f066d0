/*
 * Gives engine tests scripted replacements for authentication, script hooks, route rewriting and
 * signing, plus a helper that drives one coroutine to its result. A test hands the same StepLog to
 * several doubles; their main steps append a line before deciding their result, so the log shows
 * the order across them and the request as it looked at that step. Public fields are the switches
 * a test sets beforehand and the counters it reads afterwards. The log is appended to without a
 * lock, so the doubles sharing it belong on one thread.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <morvane/engine/engine.hpp>

#include "support/store.hpp"

namespace morvane::engine::testing {

// Runs one operation on `io` to its end.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    // An optional, so T needs no default constructor. It lives on this stack frame while the
    // coroutine writes to it, which holds because io.run() returns only once the context has no
    // work left.
    std::optional<T> out;
    boost::asio::co_spawn(io, store(std::move(work), out), boost::asio::detached);
    io.run();
    // A context that ran out of work stays stopped, and a second run() on it would return at once;
    // restart() lets the next operation use the same `io`.
    io.restart();
    // The work must have produced a value: an empty optional must not be dereferenced.
    return std::move(*out);
}

// The steps the doubles saw, in order, each with what it was given.
using StepLog = std::vector<std::string>;

// A named provider hands out `tokens` in turn (the last one repeats) and caches each; inline
// credentials give "inline" without an identity.
class FakeAuthenticator final : public auth::Authenticator {
public:
    FakeAuthenticator(std::shared_ptr<StepLog> log, std::vector<std::string> tokens)
        : log_(std::move(log)), tokens_(std::move(tokens)) {}

    // Replaces the default injection, a bearer Authorization header, when set.
    std::optional<schema::AuthInject> inject;
    // Makes resolve() return a signing plan in place of an injection.
    bool sign = false;
    // Makes resolve() leave nothing cached, so a later invalidate_for() finds nothing to drop, as
    // if the entry had already gone.
    bool forget_before_invalidation = false;
    // Counts named-provider resolves only, and doubles as the index of the next token.
    int resolves = 0;
    int invalidations = 0;

    // The log line is written even for a request without auth, which then gets an empty optional
    // rather than an error. The variable set here is called "token" to match the {{token}}
    // placeholder of the default injection.
    boost::asio::awaitable<EngineResult<std::optional<auth::Credential>>> resolve(const schema::Request& request,
                                                                                  const schema::Environment&,
                                                                                  const SendCtx&) override {
        log_->push_back("auth " + request.url);
        if (!request.auth) co_return std::optional<auth::Credential>{};
        auth::Credential credential;
        credential.inject = inject.value_or(schema::AuthInject{schema::InjectTarget::Header, "Authorization",
                                                               "Bearer {{token}}"});
        if (request.auth->provider.empty()) {
            credential.variables = {{"token", "inline"}};
        } else {
            // `tokens` must hold at least one entry, since size() - 1 would wrap on an empty list.
            // With tokens a and b, calls 0, 1 and 2 use indexes 0, 1 and min(2, 1) = 1, giving a,
            // b, b.
            const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(resolves), tokens_.size() - 1);
            ++resolves;
            credential.variables = {{"token", tokens_[at]}};
            credential.identity = auth::AuthIdentity{request.auth->provider, request.auth->sender, std::nullopt};
            cached_ = !forget_before_invalidation;
        }
        if (sign) {
            // A credential from this double carries either an injection or a signing plan, not
            // both; the variables and identity set above stay.
            credential.inject.reset();
            credential.signing = auth::SigningPlan{{"AKID", "secret", std::nullopt}, "eu-west-1", "execute-api"};
        }
        co_return std::optional<auth::Credential>(std::move(credential));
    }

    // Works on a copy and appends name=token straight after the existing content, without a
    // separator: content "a=1&" and name "t" with token "x" give "a=1&t=x". The request must have
    // a body, and `env` must hold "token", or at() throws.
    EngineResult<schema::Request> inject_body(const schema::Request& request, const schema::AuthInject& inject,
                                              const schema::Environment& env, bool) const override {
        log_->push_back("body " + (request.body ? request.body->content : std::string()));
        schema::Request out = request;
        out.body->content += inject.name + "=" + env.variables.at("token");
        return out;
    }

    // The attempt is counted and logged before the cache is looked at, so `invalidations` includes
    // attempts that dropped nothing. A second call without a caching resolve() in between returns
    // nullopt. The identity is only logged: one flag stands for the whole cache.
    std::optional<auth::Invalidation> invalidate_for(const auth::AuthIdentity& identity) override {
        ++invalidations;
        log_->push_back("invalidate " + identity.provider);
        if (!cached_) return std::nullopt;
        cached_ = false;
        return auth::Invalidation{1500, 20};
    }
    void clear_cache() override { cached_ = false; }
    bool cancel_flow(std::string_view) override { return false; }

private:
    std::shared_ptr<StepLog> log_;
    std::vector<std::string> tokens_;
    bool cached_ = false;
};

// Sets `sets` on every run, logs one line naming the phase and the request it saw, and fails
// the phase named by `fail`.
class FakeScripts final : public scripting::ScriptHookRunner {
public:
    explicit FakeScripts(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}

    schema::TextMap sets;
    // The phase whose runs return a script error instead of an outcome.
    std::string fail;
    std::vector<scripting::ScriptBindings> seen;

    boost::asio::awaitable<EngineResult<scripting::HookOutcome>> run_request_hook(scripting::ScriptBindings bindings,
                                                                                  std::string phase,
                                                                                  std::string script) override {
        log_->push_back(phase + " " + script);
        // Recorded before the failure check, so `seen` also holds the bindings of failed runs. The
        // run number below is its size and counts across phases: if run 1 fails, the next run logs
        // "run 2".
        seen.push_back(bindings);
        if (phase == fail) co_return EngineError(EngineError::Script{"script threw"});
        scripting::HookOutcome outcome;
        outcome.logs.push_back(fmt::format("{} run {}", phase, seen.size()));
        outcome.variables = sets;
        co_return outcome;
    }

private:
    std::shared_ptr<StepLog> log_;
};

// Sends every request to `target` when it passes a matcher.
class FakeRoutes final : public route::RouteRewriter {
public:
    FakeRoutes(std::shared_ptr<StepLog> log, std::string target) : log_(std::move(log)), target_(std::move(target)) {}

    bool transcodes = false;
    bool match = true;

    bool gateway_transcodes(const schema::RouteMatcher&) const override { return transcodes; }
    std::optional<schema::Request> transcode(const schema::Request& request, const protocol::grpc::PoolPtr&) override {
        schema::Request out = request;
        out.protocol = schema::Protocol::Http;
        out.url = "http://grpc.internal/v1/things?x=1";
        return out;
    }
    // Logs before looking at `match`, so a route that does not match still shows up. Absent parts
    // leave their spaces behind: with no body path and no gateway URL the line is "route ", the
    // URL and two trailing spaces. On a mismatch the request comes back unchanged with the flag
    // false.
    EngineResult<route::RewriteOutcome> rewrite(const schema::Request& request, const schema::RouteMatcher&,
                                                const route::RouteBinding& binding) const override {
        std::string path = request.body && request.body->filePath ? *request.body->filePath : std::string();
        log_->push_back("route " + request.url + " " + path + " " + binding.gatewayUrl.value_or(""));
        if (!match) return route::RewriteOutcome{request, false, std::nullopt};
        schema::Request out = request;
        out.url = target_;
        return route::RewriteOutcome{out, true, std::nullopt};
    }

private:
    std::shared_ptr<StepLog> log_;
    std::string target_;
};

// Marks a request as signed with a fixed header value instead of computing a signature. The logged
// URL is the one at signing time, so a test can tell whether rewriting came first. An
// Authorization header already present is overwritten, and nullopt reports success.
class FakeSigner final : public auth::RequestSigner {
public:
    explicit FakeSigner(std::shared_ptr<StepLog> log) : log_(std::move(log)) {}
    std::optional<EngineError> sign(schema::Request& request, const auth::SigningPlan& plan,
                                    std::chrono::system_clock::time_point) const override {
        log_->push_back("sign " + request.url + " " + plan.region);
        request.headers["Authorization"] = "AWS4-HMAC-SHA256 signed";
        return std::nullopt;
    }

private:
    std::shared_ptr<StepLog> log_;
};

}  // namespace morvane::engine::testing
