// The session roads over an unencrypted stream but its reader (in plain_reading.cpp).
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template DuplexOpened start_session(std::shared_ptr<Connection<PlainStream>>, Strand, std::uint16_t, schema::TextMap,
                                    Clock::time_point);
template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(ws::stream<CloseGuard<PlainStream>>&,
                                                                                           const WsTarget&,
                                                                                           const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
