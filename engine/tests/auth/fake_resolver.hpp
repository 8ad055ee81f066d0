/*
 * Stands in for a real credential source in auth tests: a scripted resolver whose public counters
 * and vectors tests read afterwards, plus a builder for the outcomes it hands out.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <morvane/engine/auth/outcome.hpp>

namespace morvane::engine::testing {

// Answers `answers` in turn (the last repeats), after `delay` when one is set, and records
// what each resolution was given.
class FakeResolver final : public auth::AuthResolver {
public:
    explicit FakeResolver(std::vector<EngineResult<auth::AuthOutcome>> answers) : answers_(std::move(answers)) {}

    std::chrono::milliseconds delay{0};
    int calls = 0;
    std::vector<std::optional<std::string>> senders;
    std::vector<std::optional<std::string>> orgs;
    std::vector<std::string> workspaces;
    std::vector<std::size_t> secret_counts;
    int clears = 0;

    void clear() override { ++clears; }

    boost::asio::awaitable<EngineResult<auth::AuthOutcome>> resolve(const schema::AuthProvider&,
                                                                    const auth::ResolveContext& context) override {
        // The list must hold at least one answer, because size() - 1 wraps on an empty one. With
        // two answers, calls 0, 1, 2 pick indexes 0, 1, 1. The index is fixed before any wait, so
        // overlapping resolutions keep their own.
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(calls), answers_.size() - 1);
        ++calls;
        senders.push_back(context.sender);
        orgs.push_back(context.org);
        workspaces.push_back(context.workspace);
        secret_counts.push_back(context.secrets.size());
        if (delay.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
            // as_tuple delivers a cancelled wait as an error code, so stopping the timer becomes
            // an ordinary auth error instead of an exception.
            auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return EngineError(EngineError::Auth{"the resolver was stopped"});
        }
        co_return answers_[at];
    }

private:
    std::vector<EngineResult<auth::AuthOutcome>> answers_;
};

inline auth::AuthOutcome token_outcome(std::string token, std::optional<auth::Clock::time_point> expires = {}) {
    auth::AuthOutcome outcome;
    // Templates such as {{token}} read this variable.
    outcome.vars["token"] = std::move(token);
    outcome.expires_at = expires;
    return outcome;
}

}  // namespace morvane::engine::testing
