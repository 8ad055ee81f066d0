#pragma once

// The connection of a WebSocket session and the tasks that carry its frames, over either stream.
// The roads are compiled once, in units of their own (upgrade.cpp, byte_stream.cpp, session.cpp,
// read.cpp): Beast's stream templates are the heaviest code of the engine.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/mod/duplex.hpp>
#include <morvane/schema/text_map.hpp>

#include "protocol/websocket/byte_stream.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::protocol::websocket {

namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace detail {

// How long a closing client waits for the server's answering close.
constexpr std::chrono::seconds close_answer_limit{5};

EngineError ws_error(std::string message);

struct WsTarget {
    bool tls = false;
    std::string host;       // without the brackets of an IPv6 literal
    std::string port;
    std::string host_header;
    std::string resource;   // path and query
};

schema::TextMap kept_headers(const ws::response_type& response);
std::uint64_t elapsed_ms(Clock::time_point start);
ws::stream_base::decorator request_headers(const schema::TextMap& headers);

// The stream under the WebSocket. The client's close frame is written here, beside the library:
// the library's own close reads on by itself and throws away the messages the server sent before
// its answering close, which the reader must still see. The library still writes on its own from
// the reader (pongs, its answer to the server's close), so this layer keeps those writes from
// overlapping the close frame and drops them once the close frame is out: nothing may follow it.
template <class Next>
class CloseGuard {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit CloseGuard(Args&&... args) : next_(std::forward<Args>(args)...), gate_(next_.get_executor()) {
        gate_.expires_at(asio::steady_timer::time_point::max());
    }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(beast::error_code, std::size_t)>(LibraryWrite<Buffers>{*this, buffers},
                                                                                 token, next_);
    }

    // A final close frame without a status, masked; once a write of the library is whole.
    asio::awaitable<beast::error_code> write_close_frame() {
        closing_ = true;
        while (library_writing_ || owed_ > 0) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        std::array<unsigned char, 6> frame{0x88, 0x80};
        RAND_bytes(frame.data() + 2, 4);
        auto [failed, written] = co_await asio::async_write(next_, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        (void)written;
        closing_ = false;
        close_written_ = true;
        gate_.cancel();
        co_return failed;
    }

private:
    template <class Buffers>
    struct LibraryWrite {
        enum class Step { Start, Writing, Dropping };
        CloseGuard& guard;
        Buffers buffers;
        Step step = Step::Start;

        template <class Self>
        void operator()(Self& self, beast::error_code failed = {}, std::size_t written = 0) {
            if (step == Step::Writing) {
                guard.library_writing_ = false;
                // The library writes a frame in several calls when the socket takes part of it; the
                // rest comes next, and the close frame must not come between.
                guard.owed_ = failed ? 0 : beast::buffer_bytes(buffers) - written;
                guard.gate_.cancel();
                self.complete(failed, written);
                return;
            }
            if (step == Step::Dropping) {
                self.complete({}, beast::buffer_bytes(buffers));
                return;
            }
            if (guard.owed_ == 0 && guard.closing_) {
                guard.gate_.async_wait(std::move(self));
                return;
            }
            if (guard.owed_ == 0 && guard.close_written_) {
                step = Step::Dropping;
                asio::post(guard.get_executor(), std::move(self));
                return;
            }
            step = Step::Writing;
            guard.library_writing_ = true;
            guard.next_.async_write_some(buffers, std::move(self));
        }
    };

    Next next_;
    asio::steady_timer gate_;  // cancelled to wake whoever waits for the other writer
    bool library_writing_ = false;
    std::size_t owed_ = 0;     // bytes of the library's frame still to come
    bool closing_ = false;
    bool close_written_ = false;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, CloseGuard<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// One frame for the writer; a close frame carries nothing.
struct Frame {
    enum class Kind { Text, Binary, Close } kind = Kind::Text;
    std::string data;
};
using Frames = Unbounded<Frame>;

struct Connection {
    template <class... Args>
    explicit Connection(Args&&... args) : ws(std::forward<Args>(args)...) {}
    beast::tcp_stream& tcp() noexcept { return ws.next_layer().next_layer().tcp(); }
    ws::stream<CloseGuard<ByteStream>> ws;
    bool close_sent = false;  // touched on the connection's strand only
};
using WsStream = ws::stream<CloseGuard<ByteStream>>;

// The session's two tasks, on the connection's strand, the one place its stream is used from.
DuplexOpened start_session(std::shared_ptr<Connection> connection, Strand strand, std::uint16_t status,
                           schema::TextMap headers, Clock::time_point start);
asio::awaitable<void> read_frames(std::shared_ptr<Connection> connection, DuplexEvents::Sender events,
                                  std::uint16_t status, schema::TextMap headers, Clock::time_point start);

// The client's handshake on a connected stream; binary sockets and sessions share it.
asio::awaitable<beast::error_code> handshake(WsStream& stream, ws::response_type& response, const WsTarget& target,
                                             const schema::TextMap& headers);
// The upgrade of a connected stream; the response's status and kept headers.
asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(WsStream& stream,
                                                                                   const WsTarget& target,
                                                                                   const schema::TextMap& headers);

}  // namespace detail

}  // namespace morvane::engine::protocol::websocket
