#include <morvane/engine/protocol/websocket/websocket_protocol.hpp>

#include <array>
#include <chrono>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <morvane/engine/protocol/http/client.hpp>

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

namespace {

// The TCP connect and TLS are bounded here; the upgrade by the client's own handshake limit.
constexpr std::chrono::seconds connect_limit{30};
// How long a closing client waits for the server's answering close.
constexpr std::chrono::seconds close_answer_limit{5};

EngineError ws_error(std::string message) { return EngineError(EngineError::WebSocket{std::move(message)}); }

struct WsTarget {
    bool tls = false;
    std::string host;       // without the brackets of an IPv6 literal
    std::string port;
    std::string host_header;
    std::string resource;   // path and query
};

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

EngineResult<WsTarget> ws_target(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return ws_error(fmt::format("invalid target: {} is not an absolute URL", url));
    }
    const std::string scheme = lower(std::string(url.substr(0, colon)));
    std::string_view rest = url.substr(colon + 3);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string resource = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (resource.front() == '?') resource.insert(resource.begin(), '/');
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    WsTarget target;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return ws_error(fmt::format("invalid target: unclosed IPv6 address in {}", url));
        target.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return ws_error(fmt::format("invalid target: bad authority in {}", url));
            port = after.substr(1);
        }
    } else {
        const std::size_t port_colon = authority.rfind(':');
        target.host = std::string(authority.substr(0, port_colon));
        if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    }
    if (target.host.empty()) return ws_error(fmt::format("invalid target: no host in {}", url));
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!port.empty() && (!digits || std::stoul(std::string(port)) > 65535)) {
        return ws_error(fmt::format("invalid target: bad port in {}", url));
    }
    if (scheme != "ws" && scheme != "wss") {
        return ws_error(fmt::format("connect failed: unsupported URL scheme \"{}\"", scheme));
    }
    target.tls = scheme == "wss";
    target.port = port.empty() ? (target.tls ? "443" : "80") : std::string(port);
    target.host_header = std::string(authority);
    target.resource = std::move(resource);
    return target;
}

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); }))
        return false;
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

schema::TextMap kept_headers(const ws::response_type& response) {
    schema::TextMap headers;
    for (const auto& field : response) {
        const std::string_view value(field.value().data(), field.value().size());
        const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
        });
        if (visible) headers[lower(std::string(field.name_string()))] = std::string(value);
    }
    return headers;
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
    ws::stream<Stream> ws;
    bool close_sent = false;  // touched on the connection's strand only
};

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The client's close frame (no status), written beside the library: its own close reads on by
// itself and throws away the messages the server sent before its answering close, which the
// reader must still see. The reader then meets the server's close and answers it as usual. A
// server that never answers loses the connection after a while.
template <class Stream>
asio::awaitable<void> send_close_frame(std::shared_ptr<Connection<Stream>> connection) {
    std::array<unsigned char, 6> frame{0x88, 0x80};  // final close frame, masked, no payload
    RAND_bytes(frame.data() + 2, 4);
    auto [failed, written] = co_await asio::async_write(connection->ws.next_layer(), asio::buffer(frame),
                                                        asio::as_tuple(asio::use_awaitable));
    (void)written;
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

ws::stream_base::decorator request_headers(const schema::TextMap& headers) {
    std::vector<std::pair<std::string, std::string>> copied;
    for (const auto& [name, value] : headers) {
        if (valid_header(name, value)) copied.emplace_back(name, value);
    }
    return ws::stream_base::decorator([copied = std::move(copied)](ws::request_type& request) {
        // In name order, each replacing any of the same name, so the last in order wins.
        for (const auto& [name, value] : copied) request.set(name, value);
    });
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

asio::awaitable<EngineResult<tcp::resolver::results_type>> resolve(Strand strand, const WsTarget& target) {
    tcp::resolver resolver(strand);
    auto [failed, results] = co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    co_return results;
}

}  // namespace

WebsocketProtocol::WebsocketProtocol(std::string extra_roots_pem) : extra_roots_pem_(std::move(extra_roots_pem)) {}

asio::awaitable<EngineResult<DuplexOpened>> WebsocketProtocol::connect(schema::Request request) const {
    const Clock::time_point start = Clock::now();
    auto target = ws_target(request.url);
    if (!target) co_return std::move(target).error();
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    auto endpoints = co_await resolve(strand, *target);
    if (!endpoints) co_return std::move(endpoints).error();

    if (!target->tls) {
        auto connection = std::make_shared<Connection<beast::tcp_stream>>(strand);
        auto& lowest = beast::get_lowest_layer(connection->ws);
        lowest.expires_after(connect_limit);
        auto [failed, endpoint] = co_await lowest.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
        if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
        lowest.expires_never();
        auto upgraded = co_await upgrade(connection->ws, *target, request.headers);
        if (!upgraded) co_return std::move(upgraded).error();
        co_return start_session(connection, strand, upgraded->first, std::move(upgraded->second), start);
    }

    asio::ssl::context tls(asio::ssl::context::tls_client);
    beast::error_code failed;
    tls.set_verify_mode(asio::ssl::verify_peer);
    const std::string_view builtin = http::builtin_roots_pem();
    tls.add_certificate_authority(asio::buffer(builtin.data(), builtin.size()), failed);
    if (!failed && !extra_roots_pem_.empty()) tls.add_certificate_authority(asio::buffer(extra_roots_pem_), failed);
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    auto connection = std::make_shared<Connection<TlsStream>>(strand, tls);
    TlsStream& secured = connection->ws.next_layer();
    if (!SSL_set_tlsext_host_name(secured.native_handle(), target->host.c_str())) {
        co_return ws_error("connect failed: the server name could not be set");
    }
    secured.set_verify_callback(asio::ssl::host_name_verification(target->host));
    auto& lowest = beast::get_lowest_layer(connection->ws);
    lowest.expires_after(connect_limit);
    std::tie(failed, std::ignore) = co_await lowest.async_connect(*endpoints, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    std::tie(failed) = co_await secured.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (failed) co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    lowest.expires_never();
    auto upgraded = co_await upgrade(connection->ws, *target, request.headers);
    if (!upgraded) co_return std::move(upgraded).error();
    co_return start_session(connection, strand, upgraded->first, std::move(upgraded->second), start);
}

}  // namespace morvane::engine::protocol::websocket
