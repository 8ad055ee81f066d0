#pragma once

// The connection of a WebSocket session and the tasks that carry its frames, for either stream.
// Each stream's roads are compiled once, in units of their own (plain_*.cpp, tls_*.cpp):
// Beast's stream templates are the heaviest code of the engine.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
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

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::protocol::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

namespace detail {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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

template <class Stream>
struct Connection {
    template <class... Args>
    explicit Connection(Args&&... args) : ws(std::forward<Args>(args)...) {}
    ws::stream<CloseGuard<Stream>> ws;
    bool close_sent = false;  // touched on the connection's strand only
};

// The reader meets the server's answering close and reports it. A server that never answers
// loses the connection after a while.
template <class Stream>
asio::awaitable<void> send_close_frame(std::shared_ptr<Connection<Stream>> connection) {
    const beast::error_code failed = co_await connection->ws.next_layer().write_close_frame();
    std::weak_ptr<Connection<Stream>> weak = connection;
    connection.reset();
    if (failed) co_return;
    asio::steady_timer answer(co_await asio::this_coro::executor, close_answer_limit);
    co_await answer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto alive = weak.lock()) {
        beast::error_code ignored;
        beast::get_lowest_layer(alive->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
}

template <class Stream>
asio::awaitable<void> write_frames(std::shared_ptr<Connection<Stream>> connection, Frames::Receiver frames) {
    while (true) {
        std::optional<Frame> frame = co_await frames.receive();
        if (!frame) break;
        beast::error_code failed;
        if (frame->kind == Frame::Kind::Close) {
            connection->close_sent = true;
            // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
            auto closing = send_close_frame(std::move(connection));
            co_await std::move(closing);
            break;
        }
        connection->ws.text(frame->kind == Frame::Kind::Text);
        std::tie(failed, std::ignore) = co_await connection->ws.async_write(asio::buffer(frame->data),
                                                                            asio::as_tuple(asio::use_awaitable));
        if (failed) break;
    }
}

template <class Stream>
asio::awaitable<void> read_frames(std::shared_ptr<Connection<Stream>> connection, DuplexEvents::Sender events,
                                  std::uint16_t status, schema::TextMap headers, Clock::time_point start) {
    events.send({DuplexEvent::Open{status, std::move(headers)}});
    beast::flat_buffer buffer;
    while (true) {
        // Unread events hold the peer back through TCP instead of piling up here.
        co_await events.room();
        auto [failed, size] = co_await connection->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        // A read under way when our own close completes ends as aborted, with the peer's
        // reason already read by the close.
        if (failed == ws::error::closed || (failed == asio::error::operation_aborted && connection->close_sent)) {
            const ws::close_reason& reason = connection->ws.reason();
            DuplexEvent::Closed closed;
            if (reason.code != ws::close_code::none) {
                closed.code = static_cast<std::uint16_t>(reason.code);
                closed.reason = std::string(reason.reason.data(), reason.reason.size());
            }
            closed.duration_ms = elapsed_ms(start);
            events.send({closed});
            break;
        }
        // The peer went away without a close frame: the stream ended, with nothing wrong in it.
        if (failed == asio::error::eof) {
            events.send({DuplexEvent::Closed{std::nullopt, std::nullopt, elapsed_ms(start)}});
            break;
        }
        if (failed) {
            events.send({DuplexEvent::Error{failed.message()}});
            break;
        }
        const auto data = buffer.cdata();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        if (connection->ws.got_text()) {
            events.send({DuplexEvent::Message{DuplexEvent::Text{std::string(begin, begin + data.size())}}});
        } else {
            events.send({DuplexEvent::Message{DuplexEvent::Binary{std::vector<std::uint8_t>(begin, begin + data.size())}}});
        }
        buffer.consume(size);
    }
}

class WsSession final : public DuplexSession {
public:
    WsSession(Frames::Sender sender, DuplexEvents::Backlog backlog, std::function<void()> stop)
        : sender_(std::move(sender)), backlog_(std::move(backlog)), stop_(std::move(stop)) {}
    ~WsSession() override = default;

    asio::awaitable<DuplexResult> send_text(std::string text) override {
        co_return queue({Frame::Kind::Text, std::move(text)});
    }
    asio::awaitable<DuplexResult> send_binary(std::vector<std::uint8_t> bytes) override {
        co_return queue({Frame::Kind::Binary, std::string(bytes.begin(), bytes.end())});
    }
    asio::awaitable<DuplexResult> close() override {
        backlog_.discard_when_behind(&is_message);
        if (sender_) {
            sender_->send({Frame::Kind::Close, {}});
            sender_.reset();
        }
        co_return Done{};
    }
    void stop() override {
        sender_.reset();
        backlog_.abandon();
        stop_();
    }

private:
    DuplexResult queue(Frame frame) {
        if (!sender_ || !sender_->send(std::move(frame))) return ws_error("session is closed");
        return Done{};
    }

    std::optional<Frames::Sender> sender_;
    DuplexEvents::Backlog backlog_;
    std::function<void()> stop_;
};

// Both tasks run on the connection's strand, the one place its stream is used from.
template <class Stream>
DuplexOpened start_session(std::shared_ptr<Connection<Stream>> connection, Strand strand, std::uint16_t status,
                           schema::TextMap headers, Clock::time_point start) {
    auto [event_sender, event_receiver] = make_duplex_events();
    DuplexEvents::Backlog backlog = event_receiver.backlog();
    auto [frame_sender, frame_receiver] = Frames::make();
    asio::co_spawn(strand, write_frames(connection, std::move(frame_receiver)), asio::detached);
    asio::co_spawn(strand, read_frames(connection, std::move(event_sender), status, std::move(headers), start),
                   asio::detached);
    std::weak_ptr<Connection<Stream>> weak = connection;
    auto stop = [weak, strand] {
        asio::post(strand, [weak] {
            if (auto alive = weak.lock()) {
                beast::error_code ignored;
                beast::get_lowest_layer(alive->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                beast::get_lowest_layer(alive->ws).close();
            }
        });
    };
    DuplexOpened opened;
    opened.session = std::make_unique<WsSession>(std::move(frame_sender), std::move(backlog), std::move(stop));
    opened.events = std::move(event_receiver);
    return opened;
}

// The client's handshake on a connected stream; binary sockets and sessions share its one instance.
template <class Stream>
asio::awaitable<beast::error_code> handshake(ws::stream<CloseGuard<Stream>>& stream, ws::response_type& response,
                                             const WsTarget& target, const schema::TextMap& headers) {
    stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    stream.set_option(request_headers(headers));
    auto [failed] = co_await stream.async_handshake(response, target.host_header, target.resource,
                                                    asio::as_tuple(asio::use_awaitable));
    co_return failed;
}

// The upgrade of a connected stream; the response's status and kept headers.
template <class Stream>
asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(ws::stream<CloseGuard<Stream>>& stream,
                                                                                   const WsTarget& target,
                                                                                   const schema::TextMap& headers) {
    ws::response_type response;
    const auto failed = co_await handshake(stream, response, target, headers);
    if (failed) {
        if (failed == ws::error::upgrade_declined) {
            co_return ws_error(fmt::format("connect failed: {} (HTTP {})", failed.message(), response.result_int()));
        }
        co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    }
    co_return std::pair{static_cast<std::uint16_t>(response.result_int()), kept_headers(response)};
}

extern template asio::awaitable<beast::error_code> handshake(ws::stream<CloseGuard<PlainStream>>&, ws::response_type&,
                                                            const WsTarget&, const schema::TextMap&);
extern template asio::awaitable<beast::error_code> handshake(ws::stream<CloseGuard<TlsStream>>&, ws::response_type&,
                                                            const WsTarget&, const schema::TextMap&);
extern template DuplexOpened start_session(std::shared_ptr<Connection<PlainStream>>, Strand, std::uint16_t,
                                           schema::TextMap, Clock::time_point);
extern template DuplexOpened start_session(std::shared_ptr<Connection<TlsStream>>, Strand, std::uint16_t,
                                           schema::TextMap, Clock::time_point);
extern template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(
    ws::stream<CloseGuard<PlainStream>>&, const WsTarget&, const schema::TextMap&);
extern template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(
    ws::stream<CloseGuard<TlsStream>>&, const WsTarget&, const schema::TextMap&);
extern template asio::awaitable<void> read_frames(std::shared_ptr<Connection<PlainStream>>, DuplexEvents::Sender,
                                                 std::uint16_t, schema::TextMap, Clock::time_point);
extern template asio::awaitable<void> read_frames(std::shared_ptr<Connection<TlsStream>>, DuplexEvents::Sender,
                                                 std::uint16_t, schema::TextMap, Clock::time_point);

}  // namespace detail

}  // namespace morvane::engine::protocol::websocket
