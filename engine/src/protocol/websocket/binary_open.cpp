/*
 * Opens a binary WebSocket from a URL in three steps: parse the target, dial, upgrade. The first
 * failing step ends it with a null socket, status 0 and a message.
 */
#include "protocol/websocket/binary_socket.hpp"

namespace morvane::engine::protocol::websocket {

namespace {

std::string message_of(const EngineError& error) {
    if (const auto* ws = error.get_if<EngineError::WebSocket>()) return ws->message;
    return error.display();
}

}  // namespace

// Taken by value so the coroutine's frame owns them: dial and binary_upgrade receive references
// that must last across suspensions.
asio::awaitable<BinaryOpen> open_binary_socket(Strand strand, std::string url, schema::TextMap headers,
                                               std::string extra_roots_pem) {
    auto target = detail::ws_target(url);
    if (!target) co_return BinaryOpen{nullptr, 0, message_of(target.error())};
    auto dialed = co_await detail::dial(strand, *target, extra_roots_pem);
    if (!dialed) co_return BinaryOpen{nullptr, 0, message_of(dialed.error())};
    co_return co_await detail::binary_upgrade(std::move(*dialed), *target, headers);
}

}  // namespace morvane::engine::protocol::websocket
