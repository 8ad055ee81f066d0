// The upgrade of a WebSocket over a TLS stream, for sessions and binary sockets alike. Beast's stream
// code is the heaviest of the engine, so each stream's roads are split over a few units
// (tls_stream, tls_session, tls_read) that each stay well under a minute to compile.
#include "protocol/websocket/binary_socket.hpp"
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template asio::awaitable<beast::error_code> handshake(ws::stream<CloseGuard<TlsStream>>&, ws::response_type&,
                                                     const WsTarget&, const schema::TextMap&);
template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(
    ws::stream<CloseGuard<TlsStream>>&, const WsTarget&, const schema::TextMap&);
template asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection<TlsStream>>, const WsTarget&,
                                                    const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
