#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::engine::protocol::grpc {

// One of the process's sockets: the inode that names it while it is open, and the descriptor it
// was found under. A descriptor number can be reused; the inode cannot.
struct SocketRef {
    ino_t inode = 0;
    int fd = -1;
};

// The process's open sockets.
std::vector<SocketRef> open_sockets();

// The connected TCP sockets that are open now and were not in `before`, whose peer is `port` and,
// where `host` is an address literal, that address.
std::vector<SocketRef> tcp_sockets_opened_since(const std::vector<SocketRef>& before, const std::string& host,
                                                std::uint16_t port);

// What the socket has received so far, in bytes; nothing once it is closed or cannot be read.
std::optional<std::uint64_t> bytes_received(const SocketRef& socket);

// Ends the socket's connection both ways while its descriptor stays open for whoever owns it:
// their reads see the end, and a peer that keeps sending is reset. Nothing if it is closed.
void shut_down(const SocketRef& socket);

}  // namespace morvane::engine::protocol::grpc
