// A session's frame reader.
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

asio::awaitable<void> read_frames(std::shared_ptr<Connection> connection, DuplexEvents::Sender events,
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

}  // namespace morvane::engine::protocol::websocket::detail
