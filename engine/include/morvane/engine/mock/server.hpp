#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/mock/context.hpp"
#include "morvane/engine/server/connection_cap.hpp"

namespace morvane::engine::mock {

// Well under the usual 1,024 descriptors of a process after the app's own, with room for
// many parallel load-test clients.
inline constexpr std::size_t max_connections = 1024;
// What Prism and common servers accept for a request line and its headers together.
inline constexpr std::size_t max_head_bytes = 16 * 1024;

// A silent or slow client cannot hold a connection task forever: a request's head must arrive
// within `header_read` of its first byte (or of the accept), else it is answered 408; a
// kept-alive connection closes after `idle` without a new request. At `max_connections` open at
// once a new connection takes the place of one that only waits; when all are busy it is answered
// 503 and closed.
struct ConnectionLimits {
    std::chrono::milliseconds header_read{server::head_deadline};
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    std::size_t max_connections = mock::max_connections;
};
// Accept failures such as too many open files pause the loop instead of spinning on them.
inline constexpr std::chrono::milliseconds accept_error_pause{100};

// One running HTTP/1.1 mock of one spec: an accept task and one task per connection on the
// given executor, every request answered by the pipeline against one shared context.
class MockServer {
public:
    // Binds at once: on return the port accepts connections.
    static EngineResult<MockServer> start(boost::asio::any_io_executor executor, MockConfig config,
                                          std::shared_ptr<const MockSpecSource> spec, ConnectionLimits limits = {});

    MockServer(MockServer&&) noexcept;
    MockServer& operator=(MockServer&&) noexcept;
    // Without a stop: shuts down without waiting.
    ~MockServer();

    // Closes the listener and every open connection and waits for them: once it returns,
    // nothing on the old port answers. Never fails; a second stop does nothing.
    boost::asio::awaitable<void> stop();

    // Still the final counts after a stop.
    MockStats stats() const;
    std::uint16_t port() const;
    // "http://127.0.0.1:4010", from the bound address.
    std::string base_url() const;

    struct State;

private:
    explicit MockServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;  // gone once stopped
    std::shared_ptr<SharedStats> stats_;
    std::uint16_t bound_port_ = 0;
    std::string base_url_;
};

}  // namespace morvane::engine::mock
