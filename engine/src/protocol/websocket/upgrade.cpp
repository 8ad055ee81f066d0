// The upgrade of a WebSocket, for sessions and binary sockets alike.
#include "protocol/websocket/binary_socket.hpp"
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

asio::awaitable<beast::error_code> handshake(WsStream& stream, ws::response_type& response,
                                             const WsTarget& target, const schema::TextMap& headers) {
    stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
    stream.set_option(request_headers(headers));
    auto [failed] = co_await stream.async_handshake(response, target.host_header, target.resource,
                                                    asio::as_tuple(asio::use_awaitable));
    co_return failed;
}

asio::awaitable<EngineResult<std::pair<std::uint16_t, schema::TextMap>>> upgrade(WsStream& stream,
                                                                                   const WsTarget& target,
                                                                                   const schema::TextMap& headers) {
    ws::response_type response;
    const auto failed = co_await handshake(stream, response, target, headers);
    if (failed) {
        if (failed == ws::error::upgrade_declined) {
            co_return ws_error(fmt::format("connect failed: {} (HTTP {})", failed.message(), response.result_int()));
        }
        co_return ws_error(fmt::format("connect failed: {}", failed.message()));
    }
    co_return std::pair{static_cast<std::uint16_t>(response.result_int()), kept_headers(response)};
}

asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection> connection, const WsTarget& target,
                                           const schema::TextMap& headers) {
    auto& stream = connection->ws;
    stream.read_message_max(binary_message_max);
    ws::response_type response;
    const auto failed = co_await handshake(stream, response, target, headers);
    BinaryOpen opened;
    if (failed) {
        if (failed == ws::error::upgrade_declined) {
            opened.refused_status = static_cast<std::uint16_t>(response.result_int());
            opened.error = fmt::format("{} (HTTP {})", failed.message(), response.result_int());
        } else {
            opened.error = failed.message();
        }
        co_return opened;
    }
    stream.binary(true);
    opened.socket = make_binary_socket(std::move(connection));
    co_return opened;
}

}  // namespace morvane::engine::protocol::websocket::detail
