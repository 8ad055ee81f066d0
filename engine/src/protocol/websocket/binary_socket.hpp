#pragma once

// A binary socket over either stream; each stream's instances are compiled in its own units.

#include <morvane/engine/protocol/websocket/binary_socket.hpp>

#include "protocol/websocket/dial.hpp"

namespace morvane::engine::protocol::websocket::detail {

// Frames of a payload this large never come from a peer that respects a 16 MiB window.
constexpr std::size_t binary_message_max = std::size_t{17} << 20;

template <class Stream>
class BinarySocketOf final : public BinarySocket {
public:
    explicit BinarySocketOf(std::shared_ptr<Connection<Stream>> connection) : connection_(std::move(connection)) {}
    ~BinarySocketOf() override { abort(); }

    asio::awaitable<schema::Result<std::optional<std::string>>> read() override {
        while (true) {
            buffer_.clear();
            auto [failed, size] = co_await connection_->ws.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
            if (failed == ws::error::closed || failed == asio::error::eof) co_return std::optional<std::string>{};
            if (failed) co_return schema::Error(failed.message());
            if (connection_->ws.got_text() || size == 0) continue;
            const auto data = buffer_.cdata();
            co_return std::optional<std::string>(std::string(static_cast<const char*>(data.data()), data.size()));
        }
    }

    asio::awaitable<schema::Result<void>> write(std::string_view message) override {
        auto [failed, written] =
            co_await connection_->ws.async_write(asio::buffer(message.data(), message.size()), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (failed) co_return schema::Error(failed.message());
        co_return schema::Result<void>{};
    }

    void abort() override {
        beast::error_code ignored;
        auto& lowest = beast::get_lowest_layer(connection_->ws);
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
    }

    asio::awaitable<void> close() override {
        auto [failed] = co_await connection_->ws.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)failed;  // the connection is over either way
    }

private:
    std::shared_ptr<Connection<Stream>> connection_;
    beast::flat_buffer buffer_;
};

template <class Stream>
asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection<Stream>> connection, const WsTarget& target,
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
    opened.socket = std::make_unique<BinarySocketOf<Stream>>(std::move(connection));
    co_return opened;
}

extern template class BinarySocketOf<PlainStream>;
extern template class BinarySocketOf<TlsStream>;
extern template asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection<PlainStream>>, const WsTarget&,
                                                           const schema::TextMap&);
extern template asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection<TlsStream>>, const WsTarget&,
                                                           const schema::TextMap&);

}  // namespace morvane::engine::protocol::websocket::detail
