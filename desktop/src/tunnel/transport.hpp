#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <morvane/engine/protocol/websocket/binary_socket.hpp>

#include "morvane/schema/result.hpp"
#include "tunnel/frames.hpp"

// The way to the tunnel edge: a WebSocket whose binary messages carry a yamux session in which
// the edge opens one stream per public connection and this machine only accepts.
namespace morvane::desktop::tunnel::transport {

namespace asio = boost::asio;
using schema::Error;
using schema::Result;
using Strand = asio::strand<asio::any_io_executor>;

// The session's fixed limits.
inline constexpr std::size_t max_streams = 512;
inline constexpr std::uint64_t session_window = std::uint64_t{1} << 30;
inline constexpr std::size_t max_data_frame = 16 * 1024;
inline constexpr std::uint32_t initial_stream_window = 256 * 1024;
inline constexpr std::uint32_t max_stream_window = 16 * 1024 * 1024;
// After the edge's normal go away, how long open streams may run, and what they wrote take to go
// out, before the session ends.
inline constexpr std::chrono::seconds drain_limit{60};
// How long the go away that answers a protocol error, or the closing handshake after a normal go
// away, may take before the connection is dropped.
inline constexpr std::chrono::seconds last_words_limit{2};
inline constexpr std::uint32_t go_away_protocol_error = 1;
// An edge that takes nothing of a full outbox for this long has stopped reading: the session ends.
inline constexpr std::chrono::seconds stall_limit{60};

// ---- streams and the session

// One stream of the session; owned by its forwarding task. Every operation runs on the
// session's strand.
class TunnelStream {
public:
    virtual ~TunnelStream() = default;
    // Up to `buffer.size()` bytes; 0 at the end of the stream.
    virtual asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) = 0;
    virtual asio::awaitable<Result<std::size_t>> write(std::string_view bytes) = 0;
    virtual asio::awaitable<Result<void>> flush() = 0;
    // Half-closes: nothing more is sent, reading goes on.
    virtual asio::awaitable<Result<void>> close() = 0;
    // Ends both directions toward the edge at once.
    virtual void reset() = 0;
};

struct SessionCore;

// A yamux session in client mode over a `WsByteStream`. It runs by itself on its strand from
// the moment it exists; dropping it ends every stream and the WebSocket, without a close.
class WsYamuxSession {
public:
    explicit WsYamuxSession(std::unique_ptr<engine::protocol::websocket::BinarySocket> socket, Strand strand);
    ~WsYamuxSession();
    WsYamuxSession(const WsYamuxSession&) = delete;
    WsYamuxSession& operator=(const WsYamuxSession&) = delete;

    // Called on the strand when a stream arrives or the session ends.
    void on_change(std::function<void()> notify);
    // The next stream the edge opened, if one waits.
    std::unique_ptr<TunnelStream> accept();
    bool ended() const;
    // The multiplexer's error text once the session failed; none when it ended cleanly.
    std::optional<std::string> error() const;
    // Bytes the session holds for the edge and for its streams: queued to send, a frame being
    // read, received and not yet read.
    std::size_t held_bytes() const;
    // Of those, the bytes queued to send.
    std::size_t queued_bytes() const;

private:
    std::shared_ptr<SessionCore> core_;
};

// A WebSocket's binary messages as bytes: reads walk through each message's payload, every
// write is one message.
class WsByteStream {
public:
    explicit WsByteStream(std::unique_ptr<engine::protocol::websocket::BinarySocket> socket)
        : socket_(std::move(socket)) {}
    asio::awaitable<Result<std::size_t>> read(std::span<char> buffer);
    asio::awaitable<Result<std::size_t>> write(std::string_view bytes);
    void close() { socket_->abort(); }
    // What was written reaches the edge before the connection ends.
    asio::awaitable<void> close_normally() { co_await socket_->close(); }

private:
    std::unique_ptr<engine::protocol::websocket::BinarySocket> socket_;
    std::string payload_;
    std::size_t position_ = 0;
};

class TunnelTransport {
public:
    virtual ~TunnelTransport() = default;
    virtual asio::awaitable<Result<std::unique_ptr<WsYamuxSession>>> connect(Strand strand) = 0;
};

// The edge at a connect URL, authenticated with the tunnel token. "ws" is taken for a loopback
// edge only, so the token never crosses a network in clear.
class WsYamuxTransport final : public TunnelTransport {
public:
    WsYamuxTransport(std::string connect_url, std::string token, std::string extra_roots_pem = {})
        : connect_url_(std::move(connect_url)), token_(std::move(token)), extra_roots_pem_(std::move(extra_roots_pem)) {}
    asio::awaitable<Result<std::unique_ptr<WsYamuxSession>>> connect(Strand strand) override;

private:
    std::string connect_url_;
    std::string token_;
    std::string extra_roots_pem_;
};

inline constexpr std::string_view token_rejected = "the tunnel token was rejected (tunnel closed or expired)";

}  // namespace morvane::desktop::tunnel::transport
