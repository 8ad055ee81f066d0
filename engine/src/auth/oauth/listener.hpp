#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "auth/oauth/state.hpp"

namespace morvane::engine::auth::oauth {

// The HTML page the listener answers a browser with.
std::string page(std::string_view title, std::string_view message);

// The request target of the connection's request line; none when the peer sent no request line
// within `timeout` or the read failed.
boost::asio::awaitable<std::optional<std::string>> read_request_target(boost::asio::ip::tcp::socket& socket,
                                                                       std::chrono::milliseconds timeout);

// Writes one HTTP/1.1 answer; a write failure is ignored.
boost::asio::awaitable<void> respond(boost::asio::ip::tcp::socket& socket, int status, std::string_view body);

// Serves redirects on the bound listener until one decides the sign-in.
boost::asio::awaitable<FlowOutcome> capture_redirect(boost::asio::ip::tcp::acceptor& acceptor, std::string state,
                                                     std::chrono::milliseconds read_timeout);

// The loopback listener task of one browser sign-in. It runs on a strand of its own, delivers
// at most one outcome and closes its socket when the sign-in is decided, when it is stopped
// or at its deadline.
class RedirectListener : public std::enable_shared_from_this<RedirectListener> {
public:
    using Deliver = std::function<void(FlowOutcome)>;

    static std::shared_ptr<RedirectListener> start(boost::asio::ip::tcp::acceptor acceptor, std::string state,
                                                   std::chrono::milliseconds lifetime,
                                                   std::chrono::milliseconds read_timeout, Deliver deliver);
    // Closes the listening socket and any connection being read; safe from any thread.
    void stop();

    explicit RedirectListener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

private:
    boost::asio::awaitable<void> run(std::string state, std::chrono::milliseconds lifetime,
                                     std::chrono::milliseconds read_timeout, Deliver deliver);

    // Touched only on the acceptor's strand.
    boost::asio::ip::tcp::acceptor acceptor_;
    bool stopped_ = false;
};

}  // namespace morvane::engine::auth::oauth
