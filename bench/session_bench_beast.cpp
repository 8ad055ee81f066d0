// The bare Beast client loop of the session benchmark.
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "session_bench.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace session_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Connects a plain Beast WebSocket client to the echo peer on loopback, sends the payload and
// reads a message back, one round trip at a time, and returns the seconds that loop took.
// Connecting and closing lie outside the clock, as in the session's loop, so that the two times
// compare.
asio::awaitable<double> bare_round_trips(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    beast::websocket::stream<beast::tcp_stream> ws(asio::make_strand(executor));
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/echo", asio::use_awaitable);
    beast::flat_buffer buffer;
    const auto start = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
        co_await ws.async_read(buffer, asio::use_awaitable);
        std::string echo = beast::buffers_to_string(buffer.data());
        // async_read appends to the buffer, so without this each reply would pile up behind the
        // earlier ones and the string copy would grow every round.
        buffer.consume(buffer.size());
    }
    const double elapsed = seconds_since(start);
    co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
    co_return elapsed;
}

}  // namespace session_bench
