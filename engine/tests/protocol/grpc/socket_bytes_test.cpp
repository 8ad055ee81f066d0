#include "engine/src/protocol/grpc/socket_bytes.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace morvane::engine::protocol::grpc {
namespace {

// A listener and one connection to it on a loopback address of the family given; closed on exit.
struct Loopback {
    int listener = -1;
    int client = -1;
    std::uint16_t port = 0;

    explicit Loopback(int family) {
        listener = socket(family, SOCK_STREAM, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        }
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        client = socket(family, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) port = 0;
    }
    ~Loopback() {
        if (client >= 0) close(client);
        if (listener >= 0) close(listener);
    }
};

// A connection is found by the target's host as a target writes it: an IPv6 address in brackets,
// an IPv4 one bare, a name by its port alone; another address or port is not it.
TEST(SocketBytes, AConnectionIsFoundByTheHostAsATargetWritesIt) {
    struct Case {
        int family;
        const char* host;
        bool found;
    };
    const Case cases[] = {
        // IPv4 first: a machine without an IPv6 loopback skips the rest.
        {AF_INET, "127.0.0.1", true}, {AF_INET, "127.0.0.2", false}, {AF_INET, "[::1]", false},
        {AF_INET6, "[::1]", true},    {AF_INET6, "[::2]", false},    {AF_INET6, "localhost", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::vector<SocketRef> before = open_sockets();
        Loopback loopback(c.family);
        if (loopback.port == 0) GTEST_SKIP() << "no loopback of that family here";
        const std::vector<SocketRef> found = tcp_sockets_opened_since(before, c.host, loopback.port);
        EXPECT_EQ(found.size(), c.found ? 1u : 0u);
        EXPECT_TRUE(tcp_sockets_opened_since(before, c.host, static_cast<std::uint16_t>(loopback.port + 1)).empty());
        if (c.found && found.size() == 1) {
            EXPECT_TRUE(bytes_received(found[0]).has_value());
        }
    }
}

int tcp_state(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : -1;
}

// Shutting a connection down ends it and leaves its descriptor open; a descriptor closed and
// reused by another connection since it was found is left alone.
TEST(SocketBytes, ShuttingDownEndsOnlyTheConnectionThatWasFound) {
    const std::vector<SocketRef> before = open_sockets();
    auto first = std::make_unique<Loopback>(AF_INET);
    ASSERT_NE(first->port, 0);
    const std::vector<SocketRef> found = tcp_sockets_opened_since(before, "127.0.0.1", first->port);
    ASSERT_EQ(found.size(), 1u);
    shut_down(found[0]);
    EXPECT_NE(tcp_state(found[0].fd), TCP_ESTABLISHED);
    EXPECT_TRUE(bytes_received(found[0]).has_value());  // still open

    const SocketRef gone = found[0];
    first.reset();
    // The lowest free descriptors again, so the new connection takes the old one's number.
    Loopback second(AF_INET);
    ASSERT_NE(second.port, 0);
    ASSERT_EQ(second.client, gone.fd);
    shut_down(gone);
    EXPECT_EQ(tcp_state(second.client), TCP_ESTABLISHED);
}

}  // namespace
}  // namespace morvane::engine::protocol::grpc
