#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace morvane::engine::testing {

// A token endpoint on loopback that answers a script of replies in turn (the last one
// repeats) and records every request it was sent. "{request}" in a reply's body stands for the
// request's body, as services that echo what they were sent put it.
class StandInTokenServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    struct Seen {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
        std::chrono::steady_clock::time_point at;
    };

    explicit StandInTokenServer(std::vector<Reply> script);
    ~StandInTokenServer();
    StandInTokenServer(const StandInTokenServer&) = delete;
    StandInTokenServer& operator=(const StandInTokenServer&) = delete;

    std::string url(const std::string& path = "/token") const;
    std::vector<Seen> seen() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Starts an operation on `io`, which another thread runs; the future holds its result.
template <class T>
std::future<T> start_on(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io,
        [promise, op = std::move(operation)]() mutable -> boost::asio::awaitable<void> {
            promise->set_value(co_await std::move(op));
        },
        boost::asio::detached);
    return future;
}

// The pairs of a form body, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& body);

}  // namespace morvane::engine::testing
