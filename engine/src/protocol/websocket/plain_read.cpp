// A session's frame reader over an unencrypted stream.
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template asio::awaitable<void> read_frames(std::shared_ptr<Connection<PlainStream>>, DuplexEvents::Sender, std::uint16_t,
                                           schema::TextMap, Clock::time_point);

}  // namespace morvane::engine::protocol::websocket::detail
