// The binary socket over an unencrypted stream.
#include "protocol/websocket/binary_socket.hpp"

namespace morvane::engine::protocol::websocket::detail {

template asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection<PlainStream>>, const WsTarget&,
                                                    const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
