#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <morvane/schema/result.hpp>
#include <morvane/schema/text_map.hpp>

// A WebSocket whose binary messages carry a protocol of the caller's own. Beast stays in the
// module's source.
namespace morvane::engine::protocol::websocket {

// Every operation runs on the strand the socket was opened with; at most one read and one write
// are under way at a time.
class BinarySocket {
public:
    virtual ~BinarySocket() = default;
    // The next non-empty binary message; none once the peer closed or the connection ended.
    // Text messages are skipped; pings are answered by the socket itself.
    virtual boost::asio::awaitable<schema::Result<std::optional<std::string>>> read() = 0;
    // One binary message of exactly these bytes.
    virtual boost::asio::awaitable<schema::Result<void>> write(std::string_view message) = 0;
    // Ends the connection at once, without a closing handshake; operations under way fail.
    virtual void abort() = 0;
    // The closing handshake (a normal close), once every write is out: what was written reaches
    // the peer, where an abort can have its unread bytes thrown away. A read under way ends with
    // the peer's answer. May run beside a read; bound it with `abort`.
    virtual boost::asio::awaitable<void> close() = 0;
};

struct BinaryOpen {
    std::unique_ptr<BinarySocket> socket;  // null when the open failed
    std::uint16_t refused_status = 0;      // the HTTP status of an upgrade the server declined
    std::string error;
};

// The same road as the engine's WebSocket sessions (resolve, bounded connect, TLS with the
// built-in roots plus `extra_roots_pem`), then an upgrade whose only extra headers are `headers`.
boost::asio::awaitable<BinaryOpen> open_binary_socket(boost::asio::strand<boost::asio::any_io_executor> strand,
                                                      std::string url, schema::TextMap headers,
                                                      std::string extra_roots_pem = {});

}  // namespace morvane::engine::protocol::websocket
