#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/mod/duplex.hpp>
#include <morvane/schema/request.hpp>

// Beast stays in the module's source: it is heavy to compile.
namespace morvane::engine::protocol::websocket {

// The engine's WebSocket opener. "wss" trusts the built-in public roots only; `extra_roots_pem`
// lets a test add its own authority and is empty in the program.
class WebsocketProtocol {
public:
    explicit WebsocketProtocol(std::string extra_roots_pem = {});

    // The handshake from the request's url and headers, then a writer and a reader task that
    // carry frames; the connection belongs to the tasks.
    boost::asio::awaitable<EngineResult<DuplexOpened>> connect(schema::Request request) const;

private:
    std::string extra_roots_pem_;
};

}  // namespace morvane::engine::protocol::websocket
