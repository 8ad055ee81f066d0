#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/schema/json.hpp>

#include "engine/src/protocol/grpc/socket_bytes.hpp"
#include "support/build_paths.hpp"
#include "support/child_peak.hpp"
#include "support/peers.hpp"
#include "support/run_bounded.hpp"

using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol;
using grpc::GrpcProtocol;
using schema::Json;
namespace engine_testing = morvane::engine::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Both servers of the tests, started once: grpc++ and grpc-js answer the same .proto alike.
struct StreamServers {
    std::uint16_t port = engine_testing::free_loopback_port();
    engine_testing::PeerProcess cpp{{engine_testing::grpc_test_server_program(), std::to_string(port)}, port};
    engine_testing::NodePeer js{"grpc-server.mjs"};
    static StreamServers& get() {
        static StreamServers servers;
        return servers;
    }
};

// What a session reported, one line per event, for comparing whole sequences.
std::string describe(const DuplexEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, DuplexEvent::Open>) {
                return fmt::format("open {}", e.status);
            } else if constexpr (std::is_same_v<E, DuplexEvent::Message>) {
                const Json reply = Json::parse(std::get<DuplexEvent::Text>(e.payload).text);
                return fmt::format("text {} {}", reply.value("text", ""), reply.value("count", "0"));
            } else if constexpr (std::is_same_v<E, DuplexEvent::Closed>) {
                return e.code ? "closed with code" : "closed";
            } else {
                return "error " + e.message;
            }
        },
        event.value);
}

class StreamTestBase : public ::testing::Test {
protected:
    explicit StreamTestBase(std::string target) : target_(std::move(target)) {}

    template <class T>
    T run(asio::awaitable<T> work, std::chrono::seconds bound = std::chrono::seconds(10)) {
        return engine_testing::run_bounded(pool, std::move(work), bound);
    }

    schema::Request stream_request(std::string method, std::optional<std::string> message,
                                   std::vector<std::string> messages = {}) {
        schema::Request request;
        request.name = "ad-hoc";
        request.protocol = schema::Protocol::Grpc;
        request.url = target_;
        request.headers = {{"x-who", "ada"}};
        schema::GrpcCall call;
        call.protoPath = (fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc/items.proto").string();
        call.service = "morvane.test.Items";
        call.method = std::move(method);
        call.message = std::move(message);
        call.messages = std::move(messages);
        request.grpc = std::move(call);
        return request;
    }

    EngineResult<DuplexOpened> open(schema::Request request) {
        HandlerContext context{protocol.unlayered(request.settings), {}, {}};
        return run(protocol.open_stream_with(std::move(request), std::move(context)));
    }

    // Every event up to the end of the channel, each awaited at most `bound`.
    std::vector<std::string> drain(DuplexEvents::Receiver& events,
                                   std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::vector<std::string> seen;
        while (auto event = run(events.receive(), bound)) seen.push_back(describe(*event));
        return seen;
    }

    std::string target_;
    asio::thread_pool pool{2};
    GrpcProtocol protocol;
};

class GrpcStreamTest : public StreamTestBase, public ::testing::WithParamInterface<std::string> {
protected:
    GrpcStreamTest()
        : StreamTestBase(GetParam() == "grpc-js" ? "127.0.0.1:" + std::to_string(StreamServers::get().js.port())
                                                 : "127.0.0.1:" + std::to_string(StreamServers::get().port)) {}
    void SetUp() override {
        const StreamServers& servers = StreamServers::get();
        if (GetParam() == "grpc-js" ? !servers.js.running() : !servers.cpp.listening()) {
            GTEST_FAIL() << "the " << GetParam() << " server did not start";
        }
    }
};

INSTANTIATE_TEST_SUITE_P(BothServers, GrpcStreamTest, ::testing::Values("grpc++", "grpc-js"),
                         [](const auto& info) { return info.param == "grpc-js" ? "GrpcJs" : "GrpcCpp"; });

TEST_P(GrpcStreamTest, EachStreamingModeDeliversItsReplies) {
    struct Case {
        std::string method;
        std::optional<std::string> message;
        std::vector<std::string> messages;
        std::vector<std::string> sent_later;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        // A server stream takes the one message; further messages are not even read.
        {"Watch", R"({"text":"w","replies":3})", {"not json"}, {}, {"open 200", "text w 1", "text w 2", "text w 3", "closed"}},
        {"Watch", std::nullopt, {}, {}, {"open 200", "closed"}},
        // A client stream sends the initial messages in order, then the later ones.
        {"Collect", R"({"text":"a"})", {R"({"text":"b"})", R"({"text":"c"})"}, {R"({"text":"d"})"},
         {"open 200", "text abcd 0", "closed"}},
        {"Chat", std::nullopt, {}, {R"({"text":"x"})", R"({"text":"y","count":"2"})"},
         {"open 200", "text x 0", "text y 2", "closed"}},
    };
    // A close half-closes like close_send: a client stream's reply and a bidirectional stream's
    // last replies still come, and the call ends OK instead of cancelled.
    for (const bool full_close : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method + (full_close ? " closed" : " half-closed"));
            auto opened = open(stream_request(c.method, c.message, c.messages));
            ASSERT_TRUE(opened) << opened.error().display();
            for (const std::string& text : c.sent_later) {
                auto sent = run(opened->session->send_text(text));
                EXPECT_TRUE(sent) << sent.error().display();
            }
            EXPECT_TRUE(run(full_close ? opened->session->close() : opened->session->close_send()));
            EXPECT_EQ(drain(opened->events), c.events);
        }
    }
}

TEST_P(GrpcStreamTest, CarriesMetadataBothWays) {
    auto opened = open(stream_request("Collect", R"({"text":"m"})"));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(run(opened->session->close_send()));
    auto open_event = run(opened->events.receive());
    ASSERT_TRUE(open_event && std::holds_alternative<DuplexEvent::Open>(open_event->value));
    auto reply = run(opened->events.receive());
    ASSERT_TRUE(reply);
    const Json body = Json::parse(std::get<DuplexEvent::Text>(std::get<DuplexEvent::Message>(reply->value).payload).text);
    EXPECT_EQ(body["metadata"]["x-who"], "ada");
}

TEST_P(GrpcStreamTest, AStatusEndsTheStreamWithAnError) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"({"text":"f","replies":2,"status":13,"status_message":"broke"})",
         {"open 200", "text f 1", "text f 2", "error Internal: broke"}},
        // Refused before any reply: trailers only, so no open either.
        {R"({"replies":0,"status":12,"status_message":"not here"})", {"error Unimplemented: not here"}},
    };
    for (const auto& [message, events] : cases) {
        SCOPED_TRACE(message);
        auto opened = open(stream_request("Watch", message));
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_EQ(drain(opened->events), events);
    }
}

TEST_P(GrpcStreamTest, RefusesWhatTheSessionCannotSend) {
    auto watch = open(stream_request("Watch", R"({"replies":-1})"));
    ASSERT_TRUE(watch);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"text":"more"})", "gRPC failed: no further messages can be sent for this call"},
        {"{oops", "gRPC failed: invalid request message JSON: line 1 column 2: syntax error while parsing object key - "
                  "invalid literal; last read: '{o'; expected string literal"},
    };
    for (const auto& [text, expected] : cases) {
        auto sent = run(watch->session->send_text(text));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().display(), expected);
    }
    auto binary = run(watch->session->send_binary({1}));
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().display(), "not implemented: binary frames not supported by this protocol");

    // An endless stream stops once closed: its call is cancelled and its events end.
    EXPECT_EQ(describe(*run(watch->events.receive())), "open 200");
    EXPECT_TRUE(run(watch->session->close()));
    EXPECT_TRUE(run(watch->session->close_send()));
    const std::vector<std::string> rest = drain(watch->events);
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(rest.back().starts_with("error Cancelled: ")) << rest.back();
}

TEST_P(GrpcStreamTest, AfterTheDeadlineTheStreamIsClosed) {
    schema::Request request = stream_request("Chat", std::nullopt);
    schema::SendSettings settings;
    settings.timeoutMs = 300;
    request.settings = settings;
    auto opened = open(std::move(request));
    ASSERT_TRUE(opened);
    const std::vector<std::string> events = drain(opened->events);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with("error DeadlineExceeded: ")) << events.back();
    auto late = run(opened->session->send_text(R"({"text":"late"})"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "gRPC failed: stream is closed");
}

TEST_P(GrpcStreamTest, OpeningFailsBeforeAnyTaskStarts) {
    schema::Request accented = stream_request("Watch", "{}");
    accented.headers = {{"x-v", "\xc3\xa9"}};
    const std::vector<std::pair<schema::Request, std::string>> cases = {
        {accented, "gRPC failed: the header x-v holds a tab or a non-ASCII character"},
        {stream_request("Echo", "{}"), "gRPC failed: method is unary; use send instead of open_stream"},
        {stream_request("Collect", "{}", {"{}", "[1"}), "gRPC failed: invalid request message JSON: line 1 column 3: "},
        {stream_request("Missing", "{}"), "gRPC failed: method not found: morvane.test.Items/Missing"},
    };
    for (const auto& [request, expected] : cases) {
        auto opened = open(request);
        ASSERT_FALSE(opened) << request.grpc->method;
        EXPECT_TRUE(opened.error().display().starts_with(expected)) << opened.error().display();
    }
    schema::Request bare = stream_request("Watch", "{}");
    bare.grpc.reset();
    auto opened = open(bare);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "gRPC failed: request is missing gRPC call details");
}

// Only the grpc-js peer can end a client stream OK without its reply.
class GrpcJsStreamTest : public StreamTestBase {
protected:
    GrpcJsStreamTest() : StreamTestBase("127.0.0.1:" + std::to_string(StreamServers::get().js.port())) {}
};

TEST_F(GrpcJsStreamTest, AClientStreamEndedWithoutItsReplyIsAnError) {
    ASSERT_TRUE(StreamServers::get().js.running());
    auto opened = open(stream_request("Collect", std::nullopt));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(run(opened->session->close_send()));
    EXPECT_EQ(drain(opened->events), std::vector<std::string>{"error Internal: Missing response message."});
}

// A reflection server that never answers holds an opening without a timeout only up to the
// reflection bound (shortened here), not for ever.
TEST_F(GrpcJsStreamTest, ASilentReflectionServerIsWaitedForUntilTheBound) {
    engine_testing::NodePeer silent{"grpc-server.mjs", {"--reflection", "silent"}};
    ASSERT_TRUE(silent.running());
    protocol.set_reflection_wait(std::chrono::milliseconds(500));
    schema::Request request = stream_request("Watch", "{}");
    request.url = "127.0.0.1:" + std::to_string(silent.port());
    request.grpc->protoPath.reset();
    request.grpc->descriptorSource = schema::GrpcDescriptorSource::Reflection;
    request.settings = schema::SendSettings{};
    request.settings->timeoutMs = 0;
    auto opened = open(std::move(request));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().display().starts_with("gRPC failed: reflection failed: DeadlineExceeded: "))
        << opened.error().display();
}

// A prefix that declares 0x7fffffff bytes made the library hold 2 GB before it refused the
// message; the stream now ends near the receive limit, and says so.
class GrpcHostileStreamTest : public StreamTestBase {
protected:
    GrpcHostileStreamTest() : StreamTestBase("") {}
};

TEST_F(GrpcHostileStreamTest, AMessageDeclaredPastTheLimitEndsTheStreamNearIt) {
    engine_testing::NodePeer peer{"grpc-hostile.mjs", {"prefix"}};
    ASSERT_TRUE(peer.running());
    const auto peak = engine_testing::run_in_child(peer.origin(), [&](const std::string& origin) {
        schema::Request request = stream_request("Watch", "{}");
        request.url = origin;
        auto opened = open(std::move(request));
        if (!opened) return 2;
        const std::vector<std::string> events = drain(opened->events);
        // The channel's quota or the bytes allowed between two messages, whichever is reached first.
        const std::string refused[] = {
            "error ResourceExhausted: a reply message is larger than the receive limit of 4194304 bytes",
            "error Cancelled: the server sent more than 5308416 bytes that carried no message",
        };
        for (const std::string& end : refused) {
            if (!events.empty() && events.back().starts_with(end)) return 0;
        }
        for (const std::string& event : events) std::fprintf(stderr, "%s\n", event.c_str());
        return 1;
    });
    // Code 2: the stream did not open.
    engine_testing::expect_done_within(peak, 96 * 1024);
}

// A call to a server whose reply headers never complete (one header value over endless
// CONTINUATION frames, or a SETTINGS or PING flood before any header) went on for ever without a
// timeout, a core busy parsing. Every kind of call now ends once its connection has received the
// budget of bytes without complete headers, with a timeout or without, and says why; the time
// wait, shortened here, is not what ends it.
class GrpcHostileCallTest : public StreamTestBase, public ::testing::WithParamInterface<const char*> {
protected:
    GrpcHostileCallTest() : StreamTestBase("") {}

    // How a call ended: a unary reply's code and message, a failed send's error, a stream's last
    // event. Each wait is bounded widely, as a flooded call can be slow to end on a busy machine.
    std::string ending(schema::Request request, bool streams) {
        if (streams) {
            auto opened = open(std::move(request));
            if (!opened) return opened.error().display();
            const std::vector<std::string> events = drain(opened->events, std::chrono::seconds(60));
            return events.empty() ? "(no event)" : events.back();
        }
        HandlerContext context{protocol.unlayered(request.settings), {}, {}};
        auto sent = run(protocol.send_with(std::move(request), std::move(context)), std::chrono::seconds(60));
        if (!sent) return sent.error().display();
        const Json body = Json::parse(sent->body);
        return body.value("code", "") + ": " + body.value("message", "");
    }
};

// This process's connections to the loopback `port` that are still established both ways.
int established_connections(std::uint16_t port) {
    int open = 0;
    for (const grpc::SocketRef& socket : grpc::tcp_sockets_opened_since({}, "127.0.0.1", port)) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(socket.fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED) {
            ++open;
        }
    }
    return open;
}

// Whether this process's connections to the loopback `port` have all ended within `bound`.
bool connections_end_within(std::uint16_t port, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (established_connections(port) > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_P(GrpcHostileCallTest, HeadersThatNeverCompleteEndOnceTheConnectionReceivedTheBudget) {
    protocol.set_header_wait(std::chrono::milliseconds(300));
    struct Kind {
        const char* name;
        const char* method;
        bool reflected;
        std::string ends;  // before the cause
        bool with_timeout_too;  // a call on a queue, and a stream on its reactor
    };
    const Kind kinds[] = {
        {"unary", "Echo", false, "Cancelled: ", true},
        {"reflection", "Echo", true, "gRPC failed: reflection failed: Cancelled: ", false},
        {"server stream", "Watch", false, "error Cancelled: ", false},
        {"client stream", "Collect", false, "error Cancelled: ", false},
        {"bidirectional stream", "Chat", false, "error Cancelled: ", true},
    };
    const std::string cause = "the server sent more than 1048576 bytes without completing its response headers";
    const char* mode = GetParam();
    engine_testing::NodePeer peer{"grpc-hostile.mjs", {mode}};
    ASSERT_TRUE(peer.running()) << mode;
    for (const Kind& kind : kinds) {
        for (const std::uint64_t timeout_ms : {0u, 120'000u}) {
            if (timeout_ms > 0 && !kind.with_timeout_too) continue;
            SCOPED_TRACE(fmt::format("{}, {}, timeout {} ms", mode, kind.name, timeout_ms));
            schema::Request request = stream_request(kind.method, "{}");
            request.url = peer.origin();
            if (kind.reflected) {
                request.grpc->protoPath.reset();
                request.grpc->descriptorSource = schema::GrpcDescriptorSource::Reflection;
            }
            request.settings = schema::SendSettings{};
            request.settings->timeoutMs = timeout_ms;
            // A flood also fills the channel's memory quota, which ends the call on its own: a
            // wide receive limit widens the quota, so the budget is what ends it here.
            request.settings->grpc = schema::GrpcSettings{};
            request.settings->grpc->maxDecodingMessageBytes = 256u << 20;
            const bool streams = !kind.reflected && std::string_view(kind.method) != "Echo";
            EXPECT_EQ(ending(std::move(request), streams), kind.ends + cause);
            // The cut ends the connection with the call, or the library reads the flood on.
            EXPECT_EQ(established_connections(peer.port()), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachFlood, GrpcHostileCallTest,
                         ::testing::Values("header-value", "settings-flood", "ping-flood"), [](const auto& info) {
                             std::string name;
                             for (const char c : std::string_view(info.param)) {
                                 if (c != '-') name += c;
                             }
                             return name;
                         });

// After complete headers, a server that sends frames carrying no message (empty data frames)
// kept a core busy for ever without a timeout. Between two messages the connection may now
// receive a message's worth and the headers' allowance, no more. On a loaded machine the
// library can report the headers, or fill its memory quota, after the flood's first bytes, so
// the call may end by those bounds instead: each ends it, and says so. A message past the limit
// that fills the quota, followed by a flood no flow-control window holds back, must not keep the
// library reading either.
class GrpcFloodAfterHeadersTest : public GrpcHostileCallTest {};

TEST_P(GrpcFloodAfterHeadersTest, EndsOnceTheConnectionReceivedTheBudgetWithoutAMessage) {
    struct Kind {
        const char* name;
        const char* method;
        std::string ends;
    };
    const Kind kinds[] = {
        {"unary", "Echo", ""},
        {"server stream", "Watch", "error "},
        {"bidirectional stream", "Chat", "error "},
    };
    const std::string causes[] = {
        "Cancelled: the server sent more than 5308416 bytes that carried no message",
        "Cancelled: the server sent more than 1048576 bytes without completing its response headers",
        "ResourceExhausted: a reply message is larger than the receive limit of 4194304 bytes",
    };
    const char* mode = GetParam();
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(fmt::format("{}, {}", mode, kind.name));
        // A peer each: the flood of a call already cut still keeps the library busy reading.
        engine_testing::NodePeer peer{"grpc-hostile.mjs", {mode}};
        ASSERT_TRUE(peer.running()) << mode;
        schema::Request request = stream_request(kind.method, "{}");
        request.url = peer.origin();
        request.settings = schema::SendSettings{};
        request.settings->timeoutMs = 0;
        const std::string ended = ending(std::move(request), std::string_view(kind.method) != "Echo");
        EXPECT_TRUE(std::any_of(std::begin(causes), std::end(causes),
                                [&](const std::string& cause) { return ended.starts_with(kind.ends + cause); }))
            << ended;
        // A cut by the bytes ends the connection with the call, or the library reads the flood on.
        if (ended.starts_with(kind.ends + "Cancelled: ")) {
            EXPECT_EQ(established_connections(peer.port()), 0) << ended;
        } else {
            // The library's own end leaves the connection to the call's channel, which goes after it.
            EXPECT_TRUE(connections_end_within(peer.port(), std::chrono::seconds(10))) << ended;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EachFlood, GrpcFloodAfterHeadersTest,
                         ::testing::Values("empty-data", "message-empty-data", "prefix-pings"),
                         [](const auto& info) {
                             std::string name;
                             for (const char c : std::string_view(info.param)) {
                                 if (c != '-') name += c;
                             }
                             return name;
                         });

// Many servers send a stream's response headers, and a unary reply's, only with the first
// message: a server that is quiet for longer than the time wait (shortened here) spends no bytes,
// and each kind of call without a timeout waits for it and succeeds.
class GrpcQuietServerTest : public StreamTestBase {
protected:
    GrpcQuietServerTest() : StreamTestBase("") {}
};

TEST_F(GrpcQuietServerTest, IsWaitedForWithoutATimeout) {
    engine_testing::NodePeer quiet{"grpc-server.mjs", {"--reflection", "none", "--quiet", "1500"}};
    ASSERT_TRUE(quiet.running());
    protocol.set_header_wait(std::chrono::milliseconds(300));
    struct Case {
        const char* method;
        std::string message;
        std::vector<std::string> events;  // or the unary reply's text
    };
    const Case cases[] = {
        {"Echo", R"({"text":"late"})", {"late"}},
        {"Watch", R"({"text":"w","replies":2})", {"open 200", "text w 1", "text w 2", "closed"}},
        {"Chat", R"({"text":"c"})", {"open 200", "text c 0", "closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        schema::Request request = stream_request(c.method, c.message);
        request.url = quiet.origin();
        request.settings = schema::SendSettings{};
        request.settings->timeoutMs = 0;
        if (std::string_view(c.method) == "Echo") {
            HandlerContext context{protocol.unlayered(request.settings), {}, {}};
            auto sent = run(protocol.send_with(std::move(request), std::move(context)), std::chrono::seconds(20));
            ASSERT_TRUE(sent) << sent.error().display();
            ASSERT_EQ(sent->status, 200) << sent->body;
            EXPECT_EQ(std::vector<std::string>{Json::parse(sent->body).value("text", "")}, c.events);
            continue;
        }
        auto opened = open(std::move(request));
        ASSERT_TRUE(opened) << opened.error().display();
        EXPECT_TRUE(run(opened->session->close_send()));
        EXPECT_EQ(drain(opened->events, std::chrono::seconds(20)), c.events);
    }
}

}  // namespace
