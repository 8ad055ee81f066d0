/*
 * Runs the mock server on real loopback sockets and checks what reaches the client byte by byte. A
 * small runtime drives the server on two worker threads, while the test's own thread uses a
 * blocking raw client that writes hand-made requests and splits the answers out of one buffer.
 * Tests create the runtime before the server and stop the server while the workers still run,
 * because stopping is itself a coroutine that they must execute. Time limits, the connection cap
 * and the body limit are set small so that each can be reached quickly.
 */
#include "morvane/engine/mock/server.hpp"

#include <algorithm>
#include <thread>

#include <arpa/inet.h>
#include <sys/resource.h>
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
#include "support/child_peak.hpp"

namespace {

using namespace morvane::engine;
using namespace morvane::engine::mock::testing;
using morvane::schema::HttpMethod;
namespace asio = boost::asio;

// The runtime the mock runs on, with two workers like a small shared pool.
class Runtime {
public:
    // The members are built before this body runs, so the work guard already exists when the
    // threads call run(). Without it, run() would return at once for lack of work and the server
    // would never be driven.
    Runtime() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Releases the guard, then stops the context so that run() returns even with handlers still
    // pending. The joins must follow: destroying a joinable std::thread terminates the process.
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // Blocks until the server's stop coroutine has finished, and rethrows anything it threw. Call
    // it from the test's thread, since a worker waiting here could not help to run the coroutine.
    void stop(mock::MockServer& server) {
        asio::co_spawn(io_, server.stop(), asio::use_future).get();
    }

private:
    asio::io_context io_;
    // Declared after io_, whose executor it takes, and before threads_, whose run() calls depend
    // on it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

// A plain HTTP/1.1 client on one connection, so tests see exactly what goes over the wire.
class Client {
public:
    // A failed connect is recorded rather than thrown, because some tests expect the port to
    // refuse them.
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // The descriptor is -1 after a move or a reset, and then there is nothing left to close.
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Taking the descriptor and leaving -1 behind makes sure it is closed once, which a growing
    // vector of clients relies on. Bytes already buffered are not carried over, so move a client
    // only after its answers have been taken.
    Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    bool connected() const { return connected_; }

    // Loops because the kernel may accept just part of the bytes. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would kill the test
    // process. Empty input succeeds without sending anything.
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
            // The buffer is searched before the socket is read, since one read may have brought
            // several pipelined answers.
            if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
                std::size_t length = 0;
                const std::string head = buffer_.substr(0, end + 4);
                // The 16 added below is the length of "content-length: ". An answer to a HEAD
                // states a length without sending that body, so head_only leaves the length at 0;
                // waiting for the body would eat into the next answer.
                if (const auto at = lower(head).find("content-length: "); at != std::string::npos && !head_only) {
                    length = std::stoul(head.substr(at + 16));
                }
                if (buffer_.size() >= end + 4 + length) {
                    std::string whole = buffer_.substr(0, end + 4 + length);
                    // Removes just the answer being returned; whatever follows belongs to the next
                    // one.
                    buffer_.erase(0, end + 4 + length);
                    return whole;
                }
            }
            // Five seconds of silence also end here, so "" does not by itself prove that the
            // connection was closed.
            if (!read_more()) return "";
        }
    }

    // True when the server sent something within `wait`.
    bool answered_within(std::chrono::milliseconds wait) {
        // A closed connection counts as readable too, so this is also true when the server hung up
        // without sending a byte. A wait of 0 checks the present state and returns at once.
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(wait.count())) > 0;
    }

    // Closes with a reset, as a client that crashes or is killed does.
    void reset() {
        // Lingering switched on with a time of zero makes close() drop unsent data and send a
        // reset instead of the normal shutdown.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(fd_, -1));
    }

    // True when the server closed the connection (within 5 s).
    bool closed() {
        // Reads past any answer still on its way, such as a 408, before judging. A timeout ends
        // the loop without setting eof_, so a connection that is still open gives false.
        while (read_more()) {}
        return eof_;
    }

private:
    static std::string lower(std::string text) {
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char may hold.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    bool read_more() {
        pollfd ready{fd_, POLLIN, 0};
        // Bounds each wait, so a server that never answers fails the test instead of hanging it.
        if (::poll(&ready, 1, 5000) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // the end of the connection.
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
    // Bytes received but not yet handed out by response().
    std::string buffer_;
};

// Two methods on one path, so the tests can provoke a 405 on "/pets" and a 404 elsewhere. The
// bodies "[]" and "{}" are what the tests look for in the answers.
spec::ResolvedSpec small_spec() {
    spec::ResolvedSpec spec;
    auto list = endpoint(HttpMethod::Get, "/pets");
    list.responses = {response("200", "[]")};
    auto create = endpoint(HttpMethod::Post, "/pets");
    create.responses = {response("201", "{}")};
    spec.endpoints = {list, create};
    return spec;
}

// For tests that need a running server. A failed start is reported with its error text; tests that
// pass their own limits or expect a failure call MockServer::start directly.
mock::MockServer start(Runtime& runtime, mock::MockConfig config = {}) {
    auto server = mock::MockServer::start(runtime.executor(), std::move(config),
                                          std::make_shared<mock::spec_source::SharedSpec>(small_spec()));
    EXPECT_TRUE(server.ok()) << server.error().display();
    return std::move(server).value();
}

// Gives "" for an empty answer, so a lost connection shows up as a plain mismatch.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(MockServer, BindsAFreePortAndAnswersOverOneKeptAliveConnection) {
    Runtime runtime;
    auto server = start(runtime);
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // The five requests are sent before any answer is read, so the answers must come back complete
    // and in the same order.
    for (const char* request : {"GET /pets HTTP/1.1\r\nHost: x\r\n\r\n", "TRACE /pets HTTP/1.1\r\nHost: x\r\n\r\n",
                                "get /pets HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD /pets HTTP/1.1\r\nHost: x\r\n\r\n",
                                "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        ASSERT_TRUE(client.send(request));
    }
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 200 OK");
    // TRACE and the lower-case "get" are both answered 501: method names are compared with their
    // case.
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 501 Not Implemented");
    // The length announced for a HEAD is that of a body that is not sent. If one did follow, the
    // 404 read next would not start at its status line.
    const std::string head = client.response(true);
    EXPECT_EQ(status_line(head), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(head.find("Content-Length: 133\r\n"), std::string::npos) << head;
    EXPECT_EQ(status_line(client.response()), "HTTP/1.1 404 Not Found");
    const auto stats = server.stats();
    // One of the five requests is served and two count as not found, so two of the four refusals
    // appear in neither number.
    EXPECT_EQ(stats.served, 1u);
    EXPECT_EQ(stats.not_found, 2u);
    runtime.stop(server);
}

TEST(MockServer, RefusesALongBodyByItsLengthBeforeReadingIt) {
    Runtime runtime;
    mock::MockConfig config;
    config.max_body_bytes = 1000;
    // With validation off, a thousand x's can stand as a body, and the length alone decides the
    // outcome.
    config.validate = false;
    auto server = start(runtime, config);
    {
        Client client(server.port());
        // The head promises more than the limit and no body follows: the answer cannot wait for it.
        ASSERT_TRUE(client.send("POST /pets HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"));
        const std::string answer = client.response();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
        EXPECT_NE(answer.find(R"("problems":["1001 bytes, limit is 1000"])"), std::string::npos) << answer;
        // The connection cannot be kept: the server has not read the announced body, so it could
        // not tell where a next request starts.
        EXPECT_TRUE(client.closed());
    }
    {
        Client client(server.port());
        // Exactly 1000 bytes still pass, so the limit itself is allowed and 1001 is the first
        // length refused.
        ASSERT_TRUE(client.send("POST /pets HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')));
        EXPECT_EQ(status_line(client.response()), "HTTP/1.1 201 Created");
    }
    {
        // A chunked body stops at the limit.
        Client client(server.port());
        // The chunk sizes are hexadecimal: 3e8 is 1000, and the one-byte chunk after it makes
        // 1001. The closing zero chunk is never sent, so the answer has to come as soon as the
        // limit is passed.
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
        // The next request starts directly after "abc". If those three bytes were not read past,
        // they would become part of its method and the 200 below would not come.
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
    // The connection was idle between requests, so nothing but the stop could have ended it this
    // soon.
    EXPECT_TRUE(kept.closed());
    EXPECT_FALSE(Client(port).connected());
    // The final counts stay readable.
    EXPECT_EQ(server.stats().served, 1u);
    // The same port binds again at once.
    mock::MockConfig fixed;
    // Binding must succeed although the kernel may still be holding remains of the old connection
    // on this port.
    fixed.port = port;
    auto again = start(runtime, fixed);
    EXPECT_EQ(again.port(), port);
    runtime.stop(again);
}

TEST(MockServer, ReportsABindFailureWithTheConfiguredAddress) {
    Runtime runtime;
    auto first = start(runtime);
    mock::MockConfig same;
    // The first server still listens on this port, so the second cannot have it.
    same.port = first.port();
    auto second = mock::MockServer::start(runtime.executor(), same,
                                          std::make_shared<mock::spec_source::SharedSpec>(small_spec()));
    ASSERT_FALSE(second.ok());
    const std::string text = second.error().display();
    // The text after the last colon is the system's own reason and varies by platform, so the test
    // asks only that there is one.
    const std::string expected = "transport setup failed: mock server could not bind 127.0.0.1:" + std::to_string(same.port) + ": ";
    EXPECT_TRUE(text.starts_with(expected)) << text;
    EXPECT_GT(text.size(), expected.size());
    runtime.stop(first);
}

TEST(MockServer, DroppingWithoutStopShutsDown) {
    Runtime runtime;
    std::uint16_t port = 0;
    {
        // The scope ends without a stop, so the server's destructor has to start the shutdown
        // while the runtime is still alive.
        auto server = start(runtime);
        port = server.port();
    }
    bool refused = false;
    // The shutdown goes on in the background after the destructor, so the port is tried up to 100
    // times, 20 ms apart, or about 2 s of waiting.
    for (int i = 0; i < 100 && !refused; ++i) {
        refused = !Client(port).connected();
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(refused);
}

// Three ways of holding a connection open: sending nothing, stopping in the middle of a head, and
// staying after a finished answer. The first two fall under the 300 ms head limit and the third
// under the 600 ms idle limit, both far below the 5 s the client waits.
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
    // The base URL repeats the configured address, even though the client reaches the server
    // through loopback.
    EXPECT_EQ(server.base_url(), "http://0.0.0.0:" + std::to_string(server.port()));
    Client client(server.port());
    EXPECT_TRUE(client.connected());
    runtime.stop(server);
}

std::string lower_text(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Keeps the line break after the last header, so a search for "\r\nname: value\r\n" also finds a
// header in last position.
std::string head_of_answer(const std::string& response) { return lower_text(response.substr(0, response.find("\r\n\r\n") + 2)); }

TEST(MockServer, AnswersEveryRequestItReadsWithAStatusAndADate) {
    spec::ResolvedSpec spec = small_spec();
    // Declared without naming a response, and expected to be answered 204.
    spec.endpoints.push_back(endpoint(HttpMethod::Get, "/empty"));
    auto cached = endpoint(HttpMethod::Get, "/cached");
    // The body text must not be sent, because a 304 carries none.
    cached.responses = {response("304", "ignored")};
    spec.endpoints.push_back(cached);
    Runtime runtime;
    mock::ConnectionLimits limits;
    limits.header_read = std::chrono::milliseconds(300);
    auto started = mock::MockServer::start(runtime.executor(), {}, std::make_shared<mock::spec_source::SharedSpec>(spec), limits);
    ASSERT_TRUE(started.ok());
    auto& server = started.value();
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string request;
        std::string status;
        std::string body;  // a part the body holds
        bool closes;
    };
    // The head limit lies between the 15 KiB that fits and the 17 KiB that does not. Two rows use
    // a full URL as the target: the scheme may be upper case, and a URL without a path gives 404,
    // as "/" is not declared. The last two rows leave the head unfinished or unsent and wait out
    // the 300 ms.
    const Case cases[] = {
        {"GET /pets HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", R"({"error":"the request head is larger than this mock will read")", true},
        {"GET /pets HTTP/1.1\r\nHost: x\r\nX-Fits: " + std::string(15 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 200 OK", "[]", false},
        {"GET /pets\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"the request line or a header is not valid HTTP/1.1")", true},
        {"G(T /pets HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", R"("source":"morvane-mock")", true},
        {"GET /pets HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request", R"("source":"morvane-mock")", true},
        {"GET /pets HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request", "", true},
        {"GET http://127.0.0.1:" + port + "/pets HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "[]", false},
        {"GET HTTP://127.0.0.1:" + port + "?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "", false},
        {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content", "", false},
        {"GET /cached HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 304 Not Modified", "", false},
        {"GET /pets HTTP/1.1\r\nHo", "HTTP/1.1 408 Request Timeout", R"({"error":"the request head did not arrive in time","problems":["a request line and its headers must arrive within 300 ms"])", true},
        {"", "HTTP/1.1 408 Request Timeout", "", true},
    };
    for (const Case& c : cases) {
        // Cut to 60 characters so that the rows with huge headers do not flood the failure output.
        SCOPED_TRACE(c.request.substr(0, 60));
        Client client(server.port());
        ASSERT_TRUE(client.send(c.request));
        const std::string answer = client.response();
        EXPECT_EQ(status_line(answer), c.status);
        const std::string head = head_of_answer(answer);
        EXPECT_NE(head.find("\r\ndate: "), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nx-morvane-mock: 1\r\n"), std::string::npos) << head;
        EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
        // Without a Content-Length the client treats the head as the whole answer, so stray body
        // bytes would spoil the status line of the follow-up request.
        if (c.status.starts_with("HTTP/1.1 204") || c.status.starts_with("HTTP/1.1 304")) {
            EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n"));
            // Nothing follows the head: the next answer on the connection starts right after it.
            ASSERT_TRUE(client.send("GET /pets HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(status_line(client.response()), "HTTP/1.1 200 OK");
        }
        if (c.closes) {
            EXPECT_TRUE(client.closed());
        }
    }
    runtime.stop(server);
}

// The status of a GET, asked again for a while as long as the server is full.
std::string status_once_a_place_frees(std::uint16_t port) {
    std::string answer;
    // Each try uses a new connection, which closes at the end of its round and so does not hold a
    // place during the next one. After 100 tries the last status is returned, and the caller's
    // comparison fails with it.
    for (int i = 0; i < 100; ++i) {
        Client again(port);
        again.send("GET /pets HTTP/1.1\r\nHost: x\r\n\r\n");
        answer = again.response();
        if (status_line(answer) == "HTTP/1.1 200 OK") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_line(answer);
}

TEST(MockServer, RefusesConnectionsPastItsCapAndTakesMoreWhenOneCloses) {
    Runtime runtime;
    mock::ConnectionLimits limits;
    limits.max_connections = 2;
    auto started = mock::MockServer::start(runtime.executor(), {}, std::make_shared<mock::spec_source::SharedSpec>(small_spec()), limits);
    ASSERT_TRUE(started.ok());
    auto& server = started.value();
    // Both places are busy with a request whose body is still to come: neither may be given up.
    auto first = std::make_unique<Client>(server.port());
    Client second(server.port());
    for (Client* busy : {first.get(), &second}) {
        // The 100 Continue proves that the server has read the head and is waiting for the five
        // body bytes, so both places are surely taken before the third client arrives.
        ASSERT_TRUE(busy->send("POST /pets HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        ASSERT_EQ(status_line(busy->response()), "HTTP/1.1 100 Continue");
    }
    {
        Client over(server.port());
        // Nothing was sent on this connection: the refusal comes on connecting and does not wait
        // for a request.
        const std::string answer = over.response();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
        EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nx-morvane-mock: 1\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"({"error":"this mock has as many connections open as it allows","problems":["at most 2 connections at once; try again when one closes"],"source":"morvane-mock"})"),
                  std::string::npos)
            << answer;
        EXPECT_TRUE(over.closed());
    }
    first.reset();
    // The closed connection's place comes back once the server has seen it go.
    EXPECT_EQ(status_once_a_place_frees(server.port()), "HTTP/1.1 200 OK");
    runtime.stop(server);
}

// Which of `clients` the server closed: waits up to 5 s for the first, then takes any others
// already gone.
std::vector<std::size_t> closed_by_server(std::vector<Client>& clients) {
    for (int round = 0; round < 500; ++round) {
        // A zero wait polls the clients without blocking; 500 rounds with 10 ms pauses make up the
        // 5 s.
        if (std::any_of(clients.begin(), clients.end(), [](Client& c) { return c.answered_within(std::chrono::milliseconds(0)); })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::size_t> closed;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // The readiness check comes first because closed() would wait 5 s on each connection that
        // is still open. Readiness alone could also mean ordinary data, so closed() then confirms
        // the end.
        if (clients[i].answered_within(std::chrono::milliseconds(0)) && clients[i].closed()) closed.push_back(i);
    }
    return closed;
}

// Every place held by a connection that only waits: a newcomer is answered, in the place of the
// longest idle kept-alive connection, or else of the oldest that has not sent a whole head.
TEST(MockServer, AtItsCapANewcomerTakesThePlaceOfAWaitingConnection) {
    enum class Holder { idle, slow_head };
    using enum Holder;
    struct Case {
        const char* name;
        std::vector<Holder> holders;
        // Indexes into holders, any one of which is acceptable. Slow heads must go oldest first,
        // so just 0 is allowed there; with three idle connections the test does not insist on
        // which one goes.
        std::vector<std::size_t> may_close;
    };
    const std::vector<Case> cases = {
        {"kept-alive connections", {idle, idle, idle}, {0, 1, 2}},
        {"heads arriving a byte at a time", {slow_head, slow_head, slow_head}, {0}},
        {"idle ones go before older slow heads", {slow_head, slow_head, idle}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime runtime;
        mock::ConnectionLimits limits;
        // The holders fill the cap exactly, so the newcomer can be served only if one of them
        // gives way.
        limits.max_connections = c.holders.size();
        auto started = mock::MockServer::start(runtime.executor(), {}, std::make_shared<mock::spec_source::SharedSpec>(small_spec()), limits);
        ASSERT_TRUE(started.ok());
        auto& server = started.value();
        std::vector<Client> holders;
        for (const Holder holder : c.holders) {
            holders.emplace_back(server.port());
            if (holder == slow_head) {
                ASSERT_TRUE(holders.back().send("GET /pets HTTP/1.1\r\nHo"));
            } else {
                ASSERT_TRUE(holders.back().send("GET /pets HTTP/1.1\r\nHost: x\r\n\r\n"));
                // Reading the answer matters: until it is written, the connection is busy rather
                // than idle.
                ASSERT_EQ(status_line(holders.back().response()), "HTTP/1.1 200 OK");
            }
        }
        // A kept-alive connection turns idle once the server has seen its answer written, which
        // its client may read first; under a slow build the newcomer could come in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Client newcomer(server.port());
        ASSERT_TRUE(newcomer.send("GET /pets HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(status_line(newcomer.response()), "HTTP/1.1 200 OK");
        const auto closed = closed_by_server(holders);
        // One newcomer may cost one connection, not more.
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_NE(std::find(c.may_close.begin(), c.may_close.end(), closed.front()), c.may_close.end()) << closed.front();
        runtime.stop(server);
    }
}

// A client that asks for a 100 Continue and resets before it is written: the failed write must
// still end its connection and give its place back.
TEST(MockServer, AResetBeforeTheContinueGivesTheConnectionsPlaceBack) {
    Runtime runtime;
    mock::ConnectionLimits limits;
    // With a single place, one that is not given back shows at once: later clients would be
    // refused until the retries run out.
    limits.max_connections = 1;
    auto started = mock::MockServer::start(runtime.executor(), {}, std::make_shared<mock::spec_source::SharedSpec>(small_spec()), limits);
    ASSERT_TRUE(started.ok());
    auto& server = started.value();
    // The reset races the server's write, so a few tries make sure one lands first.
    for (int i = 0; i < 20; ++i) {
        Client client(server.port());
        // The last check's connection may hold the place still: this one is then refused at once.
        if (client.answered_within(std::chrono::milliseconds(50))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Leaves out the final newline, so the head is not complete yet. The pause lets the server
        // take in this part; the single byte sent next then triggers the 100 Continue just as the
        // reset goes out.
        client.send("POST /pets HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.send("\n");
        client.reset();
        ASSERT_EQ(status_once_a_place_frees(server.port()), "HTTP/1.1 200 OK") << "after reset " << i;
    }
    runtime.stop(server);
}

TEST(MockServer, StopsWithThousandsOfIdleConnections) {
    constexpr std::size_t clients = 4000;
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    const rlimit before = descriptors;
    // Both ends of each connection live in this process, so 4000 clients need 8000 descriptors,
    // and 200 are added for everything else. The hard limit cannot be raised without privileges,
    // hence the skip.
    if (descriptors.rlim_max < 2 * clients + 200) GTEST_SKIP() << "needs " << 2 * clients + 200 << " descriptors";
    descriptors.rlim_cur = std::max<rlim_t>(descriptors.rlim_cur, 2 * clients + 200);
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    {
        Runtime runtime;
        mock::ConnectionLimits limits;
        limits.max_connections = clients;
        auto started = mock::MockServer::start(runtime.executor(), {}, std::make_shared<mock::spec_source::SharedSpec>(small_spec()), limits);
        ASSERT_TRUE(started.ok());
        auto& server = started.value();
        std::vector<Client> idle;
        // Reserving up front keeps the clients from being moved as the vector grows.
        idle.reserve(clients);
        for (std::size_t i = 1; i <= clients; ++i) {
            idle.emplace_back(server.port());
            ASSERT_TRUE(idle.back().connected()) << i;
            // Every hundredth is served, so every earlier one has been accepted and the listen
            // queue never fills.
            if (i % 100 != 0) continue;
            // i starts at 1, so 40 of the 4000 clients send a request; the others stay connected
            // without sending a byte, including the first one, which is checked after the stop.
            ASSERT_TRUE(idle.back().send("GET /pets HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_EQ(status_line(idle.back().response()), "HTTP/1.1 200 OK");
        }
        runtime.stop(server);
        EXPECT_TRUE(idle.front().closed());
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(MockServer, ClientsThatDoNotReadALargeBodyShareOneCopyOfIt) {
    constexpr int clients = 300;
    // Run in a child process so that the measured peak belongs to this scenario and not to earlier
    // tests. The lambda's return value becomes the code checked below: 2 for a failed start, 3 for
    // a failed send and 4 for requests not served in time.
    const auto peak = morvane::engine::testing::run_in_child(
        [] {
            spec::ResolvedSpec spec;
            auto large = endpoint(HttpMethod::Get, "/large");
            // 10 << 20 bytes is 10 MiB, meant to be too much for the socket buffers to absorb
            // while nobody reads.
            large.responses = {response("200", std::string(10 << 20, 'x'), "text/plain")};
            spec.endpoints = {large};
            Runtime runtime;
            auto started = mock::MockServer::start(runtime.executor(), {}, std::make_shared<mock::spec_source::SharedSpec>(spec));
            if (!started.ok()) return 2;
            auto& server = started.value();
            std::vector<Client> readers;
            // The readers stay in this vector unread, so their answers remain pending together
            // while memory is measured.
            readers.reserve(clients);
            for (int i = 0; i < clients; ++i) {
                readers.emplace_back(server.port());
                if (!readers.back().send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n")) return 3;
            }
            // Waits up to about 10 s for the server to count all 300 as served, which must happen
            // although no client reads. Stopping sooner could miss the moment when the answers
            // exist side by side.
            for (int i = 0; i < 500 && server.stats().served < clients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (server.stats().served < clients) return 4;
            runtime.stop(server);
            return 0;
        },
        1024);
    // The code means something only if the child ended by itself, so this is checked first.
    ASSERT_TRUE(peak.exited);
    EXPECT_EQ(peak.code, 0);
    // One copy is 10 MiB; one per client would be 3,000 MiB.
    EXPECT_LT(peak.rise_kib, 200 * 1024);
}

}  // namespace
