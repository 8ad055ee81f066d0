// Every WebSocket road over an unencrypted stream, in one unit: the session, its upgrade and reader, and
// the binary socket share most of Beast's stream code, which is the heaviest of the engine and
// would otherwise compile once in each unit that names it.
#include "protocol/websocket/binary_socket.hpp"
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template DuplexOpened start_session(std::shared_ptr<Connection<PlainStream>>, Strand, std::uint16_t, schema::TextMap,
                                    Clock::time_point);
template asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(
    ws::stream<CloseGuard<PlainStream>>&, const WsTarget&, const schema::TextMap&);
template asio::awaitable<void> read_frames(std::shared_ptr<Connection<PlainStream>>, DuplexEvents::Sender, std::uint16_t,
                                           schema::TextMap, Clock::time_point);
template asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection<PlainStream>>, const WsTarget&,
                                                    const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
