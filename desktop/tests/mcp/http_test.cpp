#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/bridge.hpp"
#include "mcp/http.hpp"
#include "mcp/tools.hpp"
#include "support/peers.hpp"

namespace morvane::desktop::mcp {
namespace {

namespace asio = boost::asio;
using engine::testing::loopback;
using engine::testing::raw_exchange;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

struct Served {
    Served(HttpServer::Limits limits = {}) {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        auto started = HttpServer::start(io.get_executor(), 0, "tok", shared, limits);
        EXPECT_TRUE(started) << started.error().message;
        if (started) server = std::move(*started);
    }
    ~Served() {
        if (server) asio::co_spawn(io, server->stop(std::chrono::seconds(1)), asio::use_future).get();
        server.reset();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    Bridge bridge;
    Published published;
    std::shared_ptr<ServerShared> shared = std::make_shared<ServerShared>(ServerShared{nullptr, bridge, published});
    std::unique_ptr<HttpServer> server;
};

// `count` connections that send nothing, held by a child process until the returned descriptor
// closes; the child only makes system calls, as a child of a threaded process must.
std::pair<pid_t, int> idle_clients(std::uint16_t port, int count, const rlimit& descriptors) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return {-1, -1};
    const sockaddr_in address = loopback(port);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        }
        (void)!::write(ready[1], "r", 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) byte = 0;
    ::close(ready[0]);
    return {byte == 'r' ? child : -child, release[1]};
}

TEST(McpHttp, AFloodOfIdleConnectionsLeavesDescriptorsAndTheHealthCheck) {
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    const rlimit before = descriptors;
    // The usual limit of a desktop process: without a cap the flood alone would exhaust it.
    descriptors.rlim_cur = std::min<rlim_t>(descriptors.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
    {
        HttpServer::Limits limits;
        limits.head_deadline = std::chrono::milliseconds(500);
        Served served(limits);
        ASSERT_TRUE(served.server);
        const std::uint16_t port = served.server->port();
        const std::size_t baseline = open_descriptors();
        const auto [child, release] = idle_clients(port, 1200, before);
        ASSERT_GT(child, 0) << "the child could not open its connections";

        // Another part of the app still opens files.
        std::vector<int> files;
        for (int i = 0; i < 100; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        for (int fd : files) {
            EXPECT_GE(fd, 0);
            if (fd >= 0) ::close(fd);
        }
        EXPECT_LE(open_descriptors(), baseline + HttpServer::max_connections + 8);

        // The silent connections go at their deadline; the health check answers then at the latest.
        std::string health;
        for (int i = 0; i < 200 && status_line(health) != "HTTP/1.1 200 OK"; ++i) {
            health = raw_exchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            const std::string status = status_line(health);
            ASSERT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable") << health;
            if (status != "HTTP/1.1 200 OK") std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK");
        EXPECT_TRUE(health.ends_with(R"({"ok":true})")) << health;

        ::close(release);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(McpHttp, ABodyOverTheLimitIsAnswered413WithAJsonRpcError) {
    Served served;
    ASSERT_TRUE(served.server);
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                             "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\nConnection: close\r\n";
    const std::string large(2 * HttpServer::max_body, ' ');
    const std::string expected =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request body is larger than the 1 MiB this server reads."}})";
    for (const std::string& request :
         {head + "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
          head + "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", large.size()) + large + "\r\n0\r\n\r\n"}) {
        const std::string answer = raw_exchange(served.server->port(), request);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large") << answer.substr(0, 200);
        EXPECT_TRUE(answer.ends_with(expected)) << answer.substr(0, 400);
    }
    // A body at the limit is read and reaches the protocol.
    const std::string fits(HttpServer::max_body, ' ');
    const std::string answer = raw_exchange(served.server->port(), head + "Content-Length: " + std::to_string(fits.size()) + "\r\n\r\n" + fits);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << answer.substr(0, 200);
    EXPECT_NE(answer.find("Parse error"), std::string::npos) << answer.substr(0, 400);
}

}  // namespace
}  // namespace morvane::desktop::mcp
