// The session roads over a TLS stream but its reader (in tls_reading.cpp).
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template DuplexOpened start_session(std::shared_ptr<Connection<TlsStream>>, Strand, std::uint16_t, schema::TextMap,
                                    Clock::time_point);
template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(ws::stream<CloseGuard<TlsStream>>&,
                                                                                           const WsTarget&,
                                                                                           const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
