// The session roads over an unencrypted stream but its upgrade and reader (plain_upgrade.cpp, plain_reading.cpp).
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template DuplexOpened start_session(std::shared_ptr<Connection<PlainStream>>, Strand, std::uint16_t, schema::TextMap,
                                    Clock::time_point);

}  // namespace morvane::engine::protocol::websocket::detail
