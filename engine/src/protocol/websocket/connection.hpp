#pragma once

// The connection of a WebSocket session and the tasks that carry its frames, for either stream.
// Each stream's roads are compiled in units of their own, its reader apart from the rest
// (plain_connection.cpp, plain_reading.cpp, tls_connection.cpp, tls_reading.cpp): Beast's stream
// templates are the heaviest code of the engine.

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
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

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
    ws::stream<Stream> ws;
    bool close_sent = false;  // touched on the connection's strand only
};

template <class Stream>
asio::awaitable<void> write_frames(std::shared_ptr<Connection<Stream>> connection, Frames::Receiver frames) {
    while (true) {
        std::optional<Frame> frame = co_await frames.receive();
        if (!frame) break;
        beast::error_code failed;
        if (frame->kind == Frame::Kind::Close) {
            const ws::close_reason empty;
            connection->close_sent = true;
            std::tie(failed) = co_await connection->ws.async_close(empty, asio::as_tuple(asio::use_awaitable));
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
    WsSession(Frames::Sender sender, std::function<void()> stop) : sender_(std::move(sender)), stop_(std::move(stop)) {}
    ~WsSession() override = default;

    asio::awaitable<DuplexResult> send_text(std::string text) override {
        co_return queue({Frame::Kind::Text, std::move(text)});
    }
    asio::awaitable<DuplexResult> send_binary(std::vector<std::uint8_t> bytes) override {
        co_return queue({Frame::Kind::Binary, std::string(bytes.begin(), bytes.end())});
    }
    asio::awaitable<DuplexResult> close() override {
        if (sender_) {
            sender_->send({Frame::Kind::Close, {}});
            sender_.reset();
        }
        co_return Done{};
    }
    void stop() override {
        sender_.reset();
        stop_();
    }

private:
    DuplexResult queue(Frame frame) {
        if (!sender_ || !sender_->send(std::move(frame))) return ws_error("session is closed");
        return Done{};
    }

    std::optional<Frames::Sender> sender_;
    std::function<void()> stop_;
};


// Both tasks run on the connection's strand, the one place its stream is used from.
template <class Stream>
DuplexOpened start_session(std::shared_ptr<Connection<Stream>> connection, Strand strand, std::uint16_t status,
                           schema::TextMap headers, Clock::time_point start) {
    auto [event_sender, event_receiver] = DuplexEvents::make();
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
    opened.session = std::make_unique<WsSession>(std::move(frame_sender), std::move(stop));
    opened.events = std::move(event_receiver);
    return opened;
}


// The upgrade of a connected stream; the response's status and kept headers.
template <class Stream>
asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(ws::stream<Stream>& stream,
                                                                                   const WsTarget& target,
                                                                                   const schema::TextMap& headers) {
    stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    stream.set_option(request_headers(headers));
    ws::response_type response;
    auto [failed] = co_await stream.async_handshake(response, target.host_header, target.resource,
                                                    asio::as_tuple(asio::use_awaitable));
    if (failed) {
        if (failed == ws::error::upgrade_declined) {
            co_return ws_error(fmt::format("connect failed: {} (HTTP {})", failed.message(), response.result_int()));
        }
        co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    }
    co_return std::pair{static_cast<std::uint16_t>(response.result_int()), kept_headers(response)};
}


extern template DuplexOpened start_session(std::shared_ptr<Connection<PlainStream>>, Strand, std::uint16_t,
                                           schema::TextMap, Clock::time_point);
extern template DuplexOpened start_session(std::shared_ptr<Connection<TlsStream>>, Strand, std::uint16_t,
                                           schema::TextMap, Clock::time_point);
extern template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(
    ws::stream<PlainStream>&, const WsTarget&, const schema::TextMap&);
extern template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(
    ws::stream<TlsStream>&, const WsTarget&, const schema::TextMap&);
extern template asio::awaitable<void> read_frames(std::shared_ptr<Connection<PlainStream>>, DuplexEvents::Sender,
                                                 std::uint16_t, schema::TextMap, Clock::time_point);
extern template asio::awaitable<void> read_frames(std::shared_ptr<Connection<TlsStream>>, DuplexEvents::Sender,
                                                 std::uint16_t, schema::TextMap, Clock::time_point);

}  // namespace detail

}  // namespace morvane::engine::protocol::websocket
