#pragma once

// A binary socket over either stream.

#include <morvane/engine/protocol/websocket/binary_socket.hpp>

#include "protocol/websocket/dial.hpp"

namespace morvane::engine::protocol::websocket::detail {

// Frames of a payload this large never come from a peer that respects a 16 MiB window.
constexpr std::size_t binary_message_max = std::size_t{17} << 20;

// The binary socket over an upgraded connection (session.cpp).
std::unique_ptr<BinarySocket> make_binary_socket(std::shared_ptr<Connection> connection);

// The upgrade of a connected stream to a binary socket.
asio::awaitable<BinaryOpen> binary_upgrade(std::shared_ptr<Connection> connection, const WsTarget& target,
                                           const schema::TextMap& headers);

}  // namespace morvane::engine::protocol::websocket::detail
