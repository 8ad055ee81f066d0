// The writers over an unencrypted stream: a session's frame writer and the binary socket.
#include "protocol/websocket/binary_socket.hpp"
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template DuplexOpened start_session(std::shared_ptr<Connection<PlainStream>>, Strand, std::uint16_t, schema::TextMap,
                                    Clock::time_point);
template class BinarySocketOf<PlainStream>;

}  // namespace morvane::engine::protocol::websocket::detail
