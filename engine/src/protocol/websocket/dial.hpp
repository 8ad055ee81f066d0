#pragma once

// The way to a WebSocket server shared by the sessions and by callers that carry a protocol of
// their own: the target of a URL, name resolution, the bounded TCP connect and, for "wss", TLS.

#include <memory>
#include <string>
#include <string_view>

#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

std::string lower(std::string text);  // ASCII letters only

EngineResult<WsTarget> ws_target(std::string_view url);

// The connection for the target's scheme, connected (and TLS handshaken) but not yet upgraded.
using Dialed = std::shared_ptr<Connection>;

// TLS trusts the built-in public roots and `extra_roots_pem` only, never the system's store,
// sends the host as server name and checks the certificate's names against it.
asio::awaitable<EngineResult<Dialed>> dial(Strand strand, const WsTarget& target, const std::string& extra_roots_pem);

}  // namespace morvane::engine::protocol::websocket::detail
