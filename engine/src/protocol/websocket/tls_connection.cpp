// The session roads over a TLS stream but its upgrade and reader (tls_upgrade.cpp, tls_reading.cpp).
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

template DuplexOpened start_session(std::shared_ptr<Connection<TlsStream>>, Strand, std::uint16_t, schema::TextMap,
                                    Clock::time_point);

}  // namespace morvane::engine::protocol::websocket::detail
