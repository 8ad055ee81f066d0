// The upgrade of a WebSocket, for sessions and binary sockets alike, and the stream under it.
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

ByteStream::ByteStream(Strand strand) : stream_(std::in_place_type<PlainStream>, std::move(strand)) {}

ByteStream::ByteStream(Strand strand, asio::ssl::context& tls)
    : stream_(std::in_place_type<TlsStream>, std::move(strand), tls) {}

ByteStream::executor_type ByteStream::get_executor() noexcept {
    return std::visit([](auto& stream) -> executor_type { return stream.get_executor(); }, stream_);
}

beast::tcp_stream& ByteStream::tcp() noexcept {
    if (auto* plain = std::get_if<PlainStream>(&stream_)) return *plain;
    return std::get<TlsStream>(stream_).next_layer();
}

TlsStream* ByteStream::tls() noexcept { return std::get_if<TlsStream>(&stream_); }

void ByteStream::read_some(asio::mutable_buffer into, executor_type on, Done handler) {
    auto bound = asio::bind_executor(std::move(on), std::move(handler));
    std::visit([&](auto& stream) { stream.async_read_some(into, std::move(bound)); }, stream_);
}

void ByteStream::write_some(const Gathered& from, executor_type on, Done handler) {
    auto bound = asio::bind_executor(std::move(on), std::move(handler));
    std::visit([&](auto& stream) { stream.async_write_some(from, std::move(bound)); }, stream_);
}

void ByteStream::teardown(beast::role_type role, executor_type on,
                          asio::any_completion_handler<void(beast::error_code)> handler) {
    using beast::websocket::async_teardown;
    auto bound = asio::bind_executor(std::move(on), std::move(handler));
    std::visit([&](auto& stream) { async_teardown(role, stream, std::move(bound)); }, stream_);
}

void beast_close_socket(ByteStream& stream) { stream.tcp().close(); }

}  // namespace morvane::engine::protocol::websocket::detail
