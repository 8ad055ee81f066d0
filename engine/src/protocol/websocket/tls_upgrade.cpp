// The upgrade of a TLS stream.
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(
    ws::stream<CloseGuard<TlsStream>>&, const WsTarget&, const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
