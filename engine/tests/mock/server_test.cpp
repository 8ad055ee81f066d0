#include "morvane/engine/mock/server.hpp"

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "mock/endpoints.hpp"

namespace {

using namespace morvane::engine;
using namespace morvane::engine::mock::testing;
using morvane::schema::HttpMethod;
namespace asio = boost::asio;

// The runtime the mock runs on, with two workers like a small shared pool.
class Runtime {
public:
    Runtime() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    void stop(mock::MockServer& server) {
        asio::co_spawn(io_, server.stop(), asio::use_future).get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

// A plain HTTP/1.1 client on one connection, so tests see exactly what goes over the wire.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One response (head and a Content-Length body, none for a HEAD), or "" when the connection ends first.
    std::string response(bool head_only = false) {
        for (;;) {
            if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                std::size_t length = 0;
                const std::string head = buffer_.substr(0, end + 4);
                if (const auto at = lower(head).find("content-length: "); at != std::string::npos && !head_only) {
                    length = std::stoul(head.substr(at + 16));
                }
                if (buffer_.size() >= end + 4 + length) {
                    std::string whole = buffer_.substr(0, end + 4 + length);
                    buffer_.erase(0, end + 4 + length);
                    return whole;
                }
            }
            if (!read_more()) return "";
        }
    }

    // True when the server closed the connection (within 5 s).
    bool closed() {
        while (read_more()) {}
        return eof_;
    }

private:
    static std::string lower(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    bool read_more() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

spec::ResolvedSpec small_spec() {
    spec::ResolvedSpec spec;
    auto list = endpoint(HttpMethod::Get, "/pets");
    list.responses = {response("200", "[]")};
    auto create = endpoint(HttpMethod::Post, "/pets");
    create.responses = {response("201", "{}")};
    spec.endpoints = {list, create};
    return spec;
}

mock::MockServer start(Runtime& runtime, mock::MockConfig config = {}) {
    auto server = mock::MockServer::start(runtime.executor(), std::move(config),
                                          std::make_shared<mock::spec_source::SharedSpec>(small_spec()));
    EXPECT_TRUE(server.ok()) << server.error().display();
    return std::move(server).value();
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(MockServer, BindsAFreePortAndAnswersOverOneKeptAliveConnection) {
    Runtime runtime;
    auto server = start(runtime);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    for (const char* request : {"GET /pets HTTP/1.1\r\nHost: x\r\n\r\n", "TRACE /pets HTTP/1.1\r\nHost: x\r\n\r\n",
                                "get /pets HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD /pets HTTP/1.1\r\nHost: x\r\n\r\n",
                                "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        ASSERT_TRUE(client.send(request));
    }
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 501 Not Implemented");
    const std::string head = client.response(true);
    EXPECT_EQ(status_line(head), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(head.find("Content-Length: 133\r\n"), std::string::npos) << head;
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 404 Not Found");
    const auto stats = server.stats();
    EXPECT_EQ(stats.served, 1u);
    EXPECT_EQ(stats.not_found, 2u);
    runtime.stop(server);
}

TEST(MockServer, RefusesALongBodyByItsLengthBeforeReadingIt) {
    Runtime runtime;
    mock::MockConfig config;
    config.max_body_bytes = 1000;
    config.validate = false;
    auto server = start(runtime, config);
    {
        Client client(server.port());
        // The head promises more than the limit and no body follows: the answer cannot wait for it.
        ASSERT_TRUE(client.send("POST /pets HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"));
        const std::string answer = client.response();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
        EXPECT_NE(answer.find(R"("problems":["1001 bytes, limit is 1000"])"), std::string::npos) << answer;
        EXPECT_TRUE(client.closed());
    }
    {
        Client client(server.port());
        ASSERT_TRUE(client.send("POST /pets HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')));
        EXPECT_EQ(status_line(client.response()), "HTTP/1.1 201 Created");
    }
    {
        // A chunked body stops at the limit.
        Client client(server.port());
        ASSERT_TRUE(client.send("POST /pets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                                std::string(1000, 'x') + "\r\n1\r\ny\r\n"));
        const std::string answer = client.response();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
        EXPECT_NE(answer.find(R"("problems":["1001 bytes, limit is 1000"])"), std::string::npos) << answer;
        EXPECT_TRUE(client.closed());
    }
    {
        // An undeclared path is refused by the router first, and a short body is read past.
        Client client(server.port());
        ASSERT_TRUE(client.send("POST /dogs HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /pets HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(status_line(client.response()), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(status_line(client.response()), "HTTP/1.1 200 OK");
    }
    runtime.stop(server);
}

TEST(MockServer, StopClosesTheListenerAndKeptAliveConnections) {
    Runtime runtime;
    auto server = start(runtime);
    const std::uint16_t port = server.port();
    Client kept(port);
    ASSERT_TRUE(kept.send("GET /pets HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_line(kept.response()), "HTTP/1.1 200 OK");
    runtime.stop(server);
    EXPECT_TRUE(kept.closed());
    EXPECT_FALSE(Client(port).connected());
    // The final counts stay readable.
    EXPECT_EQ(server.stats().served, 1u);
    // The same port binds again at once.
    mock::MockConfig fixed;
    fixed.port = port;
    auto again = start(runtime, fixed);
    EXPECT_EQ(again.port(), port);
    runtime.stop(again);
}

TEST(MockServer, ReportsABindFailureWithTheConfiguredAddress) {
    Runtime runtime;
    auto first = start(runtime);
    mock::MockConfig same;
    same.port = first.port();
    auto second = mock::MockServer::start(runtime.executor(), same,
                                          std::make_shared<mock::spec_source::SharedSpec>(small_spec()));
    ASSERT_FALSE(second.ok());
    const std::string text = second.error().display();
    const std::string expected = "transport setup failed: mock server could not bind 127.0.0.1:" + std::to_string(same.port) + ": ";
    EXPECT_TRUE(text.starts_with(expected)) << text;
    EXPECT_GT(text.size(), expected.size());
    runtime.stop(first);
}

TEST(MockServer, DroppingWithoutStopShutsDown) {
    Runtime runtime;
    std::uint16_t port = 0;
    {
        auto server = start(runtime);
        port = server.port();
    }
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !Client(port).connected();
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(refused);
}

TEST(MockServer, ClosesSilentSlowAndIdleConnections) {
    Runtime runtime;
    mock::ConnectionLimits limits;
    limits.header_read = std::chrono::milliseconds(300);
    limits.idle = std::chrono::milliseconds(600);
    auto server = mock::MockServer::start(runtime.executor(), {}, std::make_shared<mock::spec_source::SharedSpec>(small_spec()),
                                          limits);
    ASSERT_TRUE(server.ok());
    Client silent(server->port());
    Client slow(server->port());
    ASSERT_TRUE(slow.send("GET /pets HTTP/1.1\r\nHost:"));
    Client idle(server->port());
    ASSERT_TRUE(idle.send("GET /pets HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_line(idle.response()), "HTTP/1.1 200 OK");
    for (Client* client : {&silent, &slow, &idle}) EXPECT_TRUE(client->closed());
    runtime.stop(server.value());
}

TEST(MockServer, ListensOnAllInterfacesWhenAsked) {
    Runtime runtime;
    mock::MockConfig config;
    config.ip = "0.0.0.0";
    auto server = start(runtime, config);
    EXPECT_EQ(server.base_url(), "http://0.0.0.0:" + std::to_string(server.port()));
    Client client(server.port());
    EXPECT_TRUE(client.connected());
    runtime.stop(server);
}

}  // namespace
