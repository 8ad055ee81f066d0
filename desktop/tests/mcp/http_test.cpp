/*
 * Runs the HTTP server on a local port and talks to it over raw sockets to check its connection
 * cap, its deadline for silent clients and its body limit. Served starts the server on two io
 * threads and takes it down again, while the test thread writes requests by hand and reads the
 * answers. In the flood test a forked child holds the idle connections, so their client ends use
 * none of the descriptors being counted. That test lowers the process's descriptor limit before
 * the server starts and restores it after the server is gone.
 */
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

// Without a line break the whole text comes back, so an empty answer gives an empty status that
// matches none of the expected ones.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Reads /proc, so it works on Linux only. The directory iterator's own descriptor is counted too,
// which cancels out when two counts are compared.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

struct Served {
    Served(HttpServer::Limits limits = {}) {
        // The threads start in the constructor body, when all members exist, including those
        // declared after the thread list. The work guard keeps run() going until there is
        // something to do.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        // Port 0 lets the system pick a free port; the tests ask the server which one it got.
        auto started = HttpServer::start(io.get_executor(), 0, "tok", shared, limits);
        EXPECT_TRUE(started) << started.error().message;
        if (started) server = std::move(*started);
    }
    ~Served() {
        // Waiting for stop needs the io threads still running, so it comes before io.stop(). The
        // threads are joined last, before the members they use are destroyed.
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
    // Built from bridge and published, so it has to be declared after both.
    std::shared_ptr<ServerShared> shared = std::make_shared<ServerShared>(ServerShared{nullptr, bridge, published});
    std::unique_ptr<HttpServer> server;
};

// `count` connections that send nothing, held by a child process until the returned descriptor
// closes; the child only makes system calls, as a child of a threaded process must.
std::pair<pid_t, int> idle_clients(std::uint16_t port, int count, const rlimit& descriptors) {
    // The child writes to ready once its connections stand. The release pipe holds it there until
    // the parent closes the write end.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return {-1, -1};
    // Prepared before the fork, so that the child has nothing left to build.
    const sockaddr_in address = loopback(port);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
        // The sockets are left open on purpose and close when the child exits. A failure exits
        // before anything is written to ready.
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
        }
        (void)!::write(ready[1], "r", 1);
        // This read returns when the parent closes its end. It depends on the child having closed
        // its own copy of the write end, or end of file would never come.
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent closed its copy of ready's write end above, so a child that dies early shows up
    // as end of file and not as an endless wait.
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) byte = 0;
    ::close(ready[0]);
    // The caller owns the descriptor: closing it lets the child exit, and the child then has to be
    // waited for.
    return {byte == 'r' ? child : -child, release[1]};
}

TEST(McpHttp, AFloodOfIdleConnectionsLeavesDescriptorsAndTheHealthCheck) {
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    // Needed twice: the child gets this limit back, because 1200 sockets do not fit under 1024,
    // and the end of the test restores it here.
    const rlimit before = descriptors;
    // The usual limit of a desktop process: without a cap the flood alone would exhaust it.
    descriptors.rlim_cur = std::min<rlim_t>(descriptors.rlim_max, 1024);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);
    {
        HttpServer::Limits limits;
        // Short enough for the silent connections to be dropped while the loop below is still
        // asking.
        limits.head_deadline = std::chrono::milliseconds(500);
        Served served(limits);
        ASSERT_TRUE(served.server);
        const std::uint16_t port = served.server->port();
        // Taken once the server is listening, so later growth comes from the connections it
        // accepts.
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
        // The hundred files are closed again by now, so what remains above the baseline is
        // accepted connections, with 8 descriptors to spare.
        EXPECT_LE(open_descriptors(), baseline + HttpServer::max_connections + 8);

        // The silent connections go at their deadline; the health check answers then at the latest.
        std::string health;
        // With a pause of 50 ms after each refusal, 200 rounds allow at least ten seconds.
        for (int i = 0; i < 200 && status_line(health) != "HTTP/1.1 200 OK"; ++i) {
            health = raw_exchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            const std::string status = status_line(health);
            // A 503 is a proper answer while the places are taken. Anything else, including no
            // answer, ends the test.
            ASSERT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable") << health;
            if (status != "HTTP/1.1 200 OK") std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK");
        EXPECT_TRUE(health.ends_with(R"({"ok":true})")) << health;

        ::close(release);
        // Closing the release descriptor lets the child exit, and waiting for it here keeps it
        // from staying behind as a zombie.
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// A raw connection that reads one answer at a time; everything waits 5 s at most.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in address = loopback(port);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // With MSG_NOSIGNAL a connection closed by the server makes the call fail instead of killing
    // the test with SIGPIPE. A partial send counts as a failure too.
    void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

    // The next answer's head and its Content-Length body, or what came before the connection ended.
    std::string answer() {
        for (;;) {
            if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                const auto at = buffer_.find("Content-Length: ");
                // A missing header gives npos, which is not below end, so the body counts as
                // empty. The 16 skips the header name, colon and space. For the health answer this
                // is 11, so the loop waits for 11 bytes after the blank line.
                const std::size_t length = at < end ? std::stoul(buffer_.substr(at + 16)) : 0;
                if (buffer_.size() >= end + 4 + length) {
                    std::string whole = buffer_.substr(0, end + 4 + length);
                    // Removes just this answer, so bytes of the next one stay buffered.
                    buffer_.erase(0, whole.size());
                    return whole;
                }
            }
            // On a timeout or a closed connection the caller gets what has arrived, and the buffer
            // is left empty.
            if (!read_more()) return std::exchange(buffer_, {});
        }
    }

    // True only if the connection really ended. When the wait runs out first, ended_ stays false
    // and so does the result.
    bool closed_by_server() {
        while (read_more()) {}
        return ended_;
    }

private:
    bool read_more() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero means the server closed the connection and a negative value an error such as a
        // reset; both count as its end.
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string buffer_;
    bool ended_ = false;
};

// A program without the token is answered and let go, so it never holds a place; and places held
// by kept-alive clients are handed to a newcomer.
TEST(McpHttp, AtItsCapTheAgentIsStillAnswered) {
    HttpServer::Limits limits;
    limits.max_connections = 3;
    Served served(limits);
    ASSERT_TRUE(served.server);
    const std::uint16_t port = served.server->port();
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // One request has no token and the other a wrong one.
    for (const char* bearer : {"", "Authorization: Bearer wrong\r\n"}) {
        SCOPED_TRACE(bearer);
        RawClient stranger(port);
        stranger.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: 2\r\n\r\n{{}}", bearer));
        EXPECT_EQ(status_line(stranger.answer()), "HTTP/1.1 401 Unauthorized");
        // The request did not ask for a close and HTTP/1.1 keeps connections open by default, so
        // the server must have ended this one itself.
        EXPECT_TRUE(stranger.closed_by_server());
    }

    std::vector<std::unique_ptr<RawClient>> kept;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
        kept.push_back(std::make_unique<RawClient>(port));
        // The request carries no Connection: close, so each client stays connected after its
        // answer and fills one of the three places.
        kept.back()->send(health);
        ASSERT_EQ(status_line(kept.back()->answer()), "HTTP/1.1 200 OK");
    }
    // This is the fourth connection with a cap of three, so it can be served only if an idle one
    // gives way.
    RawClient agent(port);
    agent.send(health);
    const std::string answer = agent.answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with(R"({"ok":true})")) << answer;
}

TEST(McpHttp, ABodyOverTheLimitIsAnswered413WithAJsonRpcError) {
    Served served;
    ASSERT_TRUE(served.server);
    // The token is the right one, so the size of the body decides the answer and not the gate.
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                             "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\nConnection: close\r\n";
    const std::string large(2 * HttpServer::max_body, ' ');
    const std::string expected =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"The request body is larger than the 1 MiB this server reads."}})";
    // The first request announces its size up front. The chunked one does not, so the server can
    // notice the excess only while reading. A chunk's size is written in hexadecimal, and a chunk
    // of size 0 ends the body.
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
    // Spaces alone are not JSON, so a parse error instead of a 413 shows that the body got past
    // the limit.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << answer.substr(0, 200);
    EXPECT_NE(answer.find("Parse error"), std::string::npos) << answer.substr(0, 400);
}

}  // namespace
}  // namespace morvane::desktop::mcp
