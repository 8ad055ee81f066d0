// The binary socket over a TLS stream.
#include "protocol/websocket/binary_socket.hpp"

namespace morvane::engine::protocol::websocket::detail {

template asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection<TlsStream>>, const WsTarget&,
                                                    const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
