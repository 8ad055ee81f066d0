// The kernel's own tcp_info, which counts the bytes received; the C library's copy of the struct
// stops short of that field and cannot share a unit with this one.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "protocol/grpc/socket_bytes.hpp"

namespace morvane::engine::protocol::grpc {

namespace {

// Whether `fd` still names the socket `inode`.
bool names(int fd, ino_t inode) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == inode;
}

int socket_option(int fd, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) return -1;
    return value;
}

// The peer of a connected TCP socket, if it is `port` and, where `host` is an address, that one.
bool peer_is(int fd, const std::string& host, std::uint16_t port) {
    const int domain = socket_option(fd, SO_DOMAIN);
    if ((domain != AF_INET && domain != AF_INET6) || socket_option(fd, SO_TYPE) != SOCK_STREAM) return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    // As IPv6 bytes, an IPv4 address mapped, so either family compares with either.
    std::array<unsigned char, 16> address{};
    std::uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        address[10] = address[11] = 0xff;
        std::memcpy(address.data() + 12, &v4->sin_addr, 4);
        peer_port = ntohs(v4->sin_port);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        std::memcpy(address.data(), &v6->sin6_addr, 16);
        peer_port = ntohs(v6->sin6_port);
    }
    if (peer_port != port) return false;
    std::array<unsigned char, 16> named{};
    // A target writes an IPv6 address in brackets.
    const std::string literal =
        host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    if (inet_pton(AF_INET, literal.c_str(), named.data() + 12) == 1) {
        named[10] = named[11] = 0xff;
    } else if (inet_pton(AF_INET6, literal.c_str(), named.data()) != 1) {
        return true;  // a name: whichever address it resolved to
    }
    return named == address;
}

}  // namespace

std::vector<SocketRef> open_sockets() {
    std::vector<SocketRef> sockets;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return sockets;
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
        std::array<char, 64> link{};
        const std::string path = "/proc/self/fd/" + std::string(name);
        const ssize_t size = readlink(path.c_str(), link.data(), link.size() - 1);
        if (size <= 0) continue;
        std::string_view target(link.data(), static_cast<std::size_t>(size));
        constexpr std::string_view prefix = "socket:[";
        if (!target.starts_with(prefix) || !target.ends_with(']')) continue;
        target = target.substr(prefix.size(), target.size() - prefix.size() - 1);
        ino_t inode = 0;
        if (std::from_chars(target.data(), target.data() + target.size(), inode).ec != std::errc{}) continue;
        sockets.push_back({inode, fd});
    }
    closedir(folder);
    return sockets;
}

std::vector<SocketRef> tcp_sockets_opened_since(const std::vector<SocketRef>& before, const std::string& host,
                                                std::uint16_t port) {
    std::vector<SocketRef> opened;
    for (const SocketRef& socket : open_sockets()) {
        const bool known = std::any_of(before.begin(), before.end(),
                                       [&](const SocketRef& old) { return old.inode == socket.inode; });
        if (known || !peer_is(socket.fd, host, port) || !names(socket.fd, socket.inode)) continue;
        opened.push_back(socket);
    }
    return opened;
}

std::optional<std::uint64_t> bytes_received(const SocketRef& socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (!names(socket.fd, socket.inode)) return std::nullopt;
    if (getsockopt(socket.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // Checked again: the descriptor may have been closed and reused while it was read.
    if (!names(socket.fd, socket.inode)) return std::nullopt;
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    return info.tcpi_bytes_received;
}

void shut_down(const SocketRef& socket) {
    if (names(socket.fd, socket.inode)) ::shutdown(socket.fd, SHUT_RDWR);
}

}  // namespace morvane::engine::protocol::grpc
