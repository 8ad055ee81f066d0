/*
 * Exercises WebsocketProtocol against a Node peer over plain and TLS loopback sockets, and checks
 * the queue that carries socket events to the reader. A typical test connects with open(), takes
 * the Open event with next(), exchanges messages, closes, and reads on to Closed and the end of
 * the queue. The peers run as separate processes shared by the tests through WsPeers::get().
 * Because the server remembers earlier connections, a probe of /last-close or /last-frames has to
 * come straight after the connection it asks about. The queue tests at the bottom need no peer and
 * build their own sender and receiver.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/thread_pool.hpp>

#include <morvane/engine/protocol/websocket/websocket_protocol.hpp>
#include <morvane/schema/json.hpp>

#include "support/peers.hpp"
#include "support/run_bounded.hpp"

using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol;
using websocket::WebsocketProtocol;
namespace engine_testing = morvane::engine::testing;
namespace asio = boost::asio;

namespace {

// Members are built in declaration order, and the order matters: the directory must exist before
// the certificates are written there, and each port must be chosen before the process that
// receives it as an argument. Destruction runs the other way, so the processes go before the
// directory that holds their key files.
struct WsPeers {
    engine_testing::ScratchDir dir;
    engine_testing::TestCertificates certificates{dir};
    std::uint16_t plain_port = engine_testing::free_loopback_port();
    engine_testing::PeerProcess plain{{"node", peer_script(), std::to_string(plain_port)}, plain_port};
    std::uint16_t tls_port = engine_testing::free_loopback_port();
    // The certificate and key paths are the only extra arguments compared with the plain peer; the
    // same script serves both.
    engine_testing::PeerProcess tls{{"node", peer_script(), std::to_string(tls_port), dir.file("server.pem"),
                                     dir.file("server.key")},
                                    tls_port};

    // MORVANE_SOURCE_DIR has to be set in the environment, because the result of getenv goes
    // straight into a std::string, which may not be built from a null pointer.
    static std::string peer_script() { return std::string(std::getenv("MORVANE_SOURCE_DIR")) + "/tests/peers/ws-server.mjs"; }
    std::string url(std::string_view path) const { return fmt::format("ws://127.0.0.1:{}{}", plain_port, path); }
    std::string secure_url(std::string_view path) const { return fmt::format("wss://localhost:{}{}", tls_port, path); }

    // A function-local static is built on the first call, so the processes start when the first
    // test asks for them and are then reused until the program exits.
    static WsPeers& get() {
        static WsPeers peers;
        return peers;
    }
};

schema::Request ws_request(std::string url, schema::TextMap headers = {}) {
    schema::Request request;
    request.name = "ad-hoc";
    request.protocol = schema::Protocol::Websocket;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return request;
}

class WebsocketTest : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running. Just the plain peer is checked
    // here; tests that need TLS check the other one themselves, so a TLS peer that fails to start
    // does not skip the plain tests.
    void SetUp() override {
        if (!WsPeers::get().plain.listening()) GTEST_SKIP() << "the ws peer did not start";
    }

    // Bridges the coroutine API to the synchronous test body: the work runs with the fixture's
    // pool and its result comes back as an ordinary value.
    template <class T>
    T run(asio::awaitable<T> work) {
        return engine_testing::run_bounded(pool, std::move(work));
    }

    // The ASSERT macros need a function that returns void, so a failed connect is recorded with
    // ADD_FAILURE and an empty DuplexOpened is returned. Callers therefore assert opened.session
    // before they use it.
    DuplexOpened open(const WebsocketProtocol& protocol, schema::Request request) {
        auto opened = run(protocol.connect(std::move(request)));
        if (!opened) {
            ADD_FAILURE() << opened.error().display();
            return {};
        }
        return std::move(opened).value();
    }

    std::optional<DuplexEvent> next(DuplexEvents::Receiver& events) { return run(events.receive()); }

    // Maps any outcome to a string, so that a failed comparison prints what arrived instead. The
    // end of the queue reads "<end>", an error carries its message, and Open, Closed and binary
    // messages all read "<not text>".
    std::string text_of(const std::optional<DuplexEvent>& event) {
        if (!event) return "<end>";
        if (auto* message = std::get_if<DuplexEvent::Message>(&event->value)) {
            if (auto* text = std::get_if<DuplexEvent::Text>(&message->payload)) return text->text;
        }
        if (auto* error = std::get_if<DuplexEvent::Error>(&event->value)) return "<error " + error->message + ">";
        return "<not text>";
    }

    asio::thread_pool pool{2};
    WebsocketProtocol protocol;
};

TEST_F(WebsocketTest, EchoesTextAndBinaryAndEndsWithTheClose) {
    DuplexOpened opened = open(protocol, ws_request(WsPeers::get().url("/echo")));
    ASSERT_TRUE(opened.session);
    auto first = next(opened.events);
    ASSERT_TRUE(first && std::holds_alternative<DuplexEvent::Open>(first->value));
    const auto& open_event = std::get<DuplexEvent::Open>(first->value);
    // 101 Switching Protocols is the HTTP status with which a server accepts the upgrade. Header
    // names are looked up in lower case.
    EXPECT_EQ(open_event.status, 101);
    EXPECT_EQ(open_event.headers.at("upgrade"), "websocket");
    EXPECT_EQ(open_event.headers.at("x-twice"), "two");
    EXPECT_FALSE(open_event.headers.contains("x-odd"));

    // Nothing is read while these sends run, so the echoes wait in the queue and must come out in
    // the order they were sent.
    ASSERT_TRUE(run(opened.session->send_text("hello")));
    // A zero byte would cut a C string short and 255 can never occur in UTF-8, so this payload
    // survives only if it is carried as counted raw bytes.
    ASSERT_TRUE(run(opened.session->send_binary({0, 1, 255})));
    ASSERT_TRUE(run(opened.session->close_send()));  // no half-close: later sends still go
    ASSERT_TRUE(run(opened.session->send_text("again")));
    EXPECT_EQ(text_of(next(opened.events)), "hello");
    auto binary = next(opened.events);
    ASSERT_TRUE(binary && std::holds_alternative<DuplexEvent::Message>(binary->value));
    EXPECT_EQ(std::get<DuplexEvent::Binary>(std::get<DuplexEvent::Message>(binary->value).payload).bytes,
              (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(text_of(next(opened.events)), "again");

    // After close() the queue yields Closed and then its end. A later send returns an error
    // instead of throwing or hanging, while a second close() still succeeds, so closing twice is
    // allowed.
    ASSERT_TRUE(run(opened.session->close()));
    auto closed = next(opened.events);
    ASSERT_TRUE(closed && std::holds_alternative<DuplexEvent::Closed>(closed->value)) << text_of(closed);
    EXPECT_FALSE(next(opened.events));
    auto refused = run(opened.session->send_text("late"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "WebSocket failed: session is closed");
    EXPECT_TRUE(run(opened.session->close()));

    // The close frame went out without a status: the server saw "no status" (1005).
    DuplexOpened probe = open(protocol, ws_request(WsPeers::get().url("/last-close")));
    // Drops the Open event; the server's report is the first message after it.
    next(probe.events);
    EXPECT_EQ(schema::Json::parse(text_of(next(probe.events))), (schema::Json{{"code", 1005}, {"reasonLength", 0}}));
}

TEST_F(WebsocketTest, ReportsWhatTheServerDoesAfterTheOpen) {
    struct Case {
        std::string path;
        std::vector<std::string> texts;
        // Code and reason stay empty when the connection ends without a close frame, as with
        // /drop. The 4001 that /close sends lies in the range 4000 to 4999, which WebSocket leaves
        // to applications.
        std::optional<std::uint16_t> code;
        std::optional<std::string> reason;
        // When false, the server keeps the connection open, so the test closes it and does not
        // compare code and reason.
        bool closes;
    };
    const std::vector<Case> cases = {
        {"/close", {}, 4001, "going away now", true},
        {"/drop", {"bye"}, std::nullopt, std::nullopt, true},
        {"/ping", {"after ping"}, std::nullopt, std::nullopt, false},  // the ping itself is no event
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DuplexOpened opened = open(protocol, ws_request(WsPeers::get().url(c.path)));
        ASSERT_TRUE(opened.session);
        auto first = next(opened.events);
        ASSERT_TRUE(first && std::holds_alternative<DuplexEvent::Open>(first->value));
        for (const std::string& text : c.texts) EXPECT_EQ(text_of(next(opened.events)), text);
        // Without this close the /ping connection would stay open and the next read would wait for
        // a Closed event that nobody causes.
        if (!c.closes) {
            ASSERT_TRUE(run(opened.session->close()));
        }
        auto last = next(opened.events);
        ASSERT_TRUE(last && std::holds_alternative<DuplexEvent::Closed>(last->value)) << text_of(last);
        const auto& closed = std::get<DuplexEvent::Closed>(last->value);
        if (c.closes) {
            EXPECT_EQ(closed.code, c.code);
            EXPECT_EQ(closed.reason, c.reason);
        }
        EXPECT_FALSE(next(opened.events));
    }
}

// Header names compare without regard to case, so X-A and x-a are one header and the later value,
// "2", is the one sent. A tab is legal inside a value and must arrive unchanged.
TEST_F(WebsocketTest, CopiesTheRequestHeadersAndTheLastOfEqualNamesAndRefusesOneThatWouldEndItsLine) {
    DuplexOpened opened = open(protocol, ws_request(WsPeers::get().url("/headers"),
                                                    {{"X-A", "1"}, {"x-a", "2"}, {"X-Ok", "fine\tok"}}));
    ASSERT_TRUE(opened.session);
    next(opened.events);
    const schema::Json seen = schema::Json::parse(text_of(next(opened.events)));
    // The empty default turns a missing header into a plain mismatch instead of an exception.
    EXPECT_EQ(seen.value("x-a", ""), "2");
    EXPECT_EQ(seen.value("x-ok", ""), "fine\tok");
    EXPECT_TRUE(run(opened.session->close()));

    // A raw line feed would end the header line, and the rest of the value would be read as a line
    // of its own. The refusal names the header but does not repeat its value.
    auto refused = run(protocol.connect(ws_request(WsPeers::get().url("/headers"), {{"X-Bad", "a\nb"}})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "WebSocket failed: the value of the header X-Bad holds a line break or NUL, which is not valid HTTP");
}

TEST_F(WebsocketTest, FailsTheOpeningWithTheClientsReason) {
    // The rows fail at different points: the server's HTTP answer, the scheme, a target that is no
    // absolute URL, a port above 65535, and a port where nothing listens. Target errors are
    // reported without the "connect failed" part, since no connection was attempted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {WsPeers::get().url("/refuse"), "WebSocket failed: connect failed: The WebSocket handshake was declined by the "
                                        "remote peer (HTTP 403)"},
        {fmt::format("http://127.0.0.1:{}/echo", WsPeers::get().plain_port),
         "WebSocket failed: connect failed: unsupported URL scheme \"http\""},
        {"echo", "WebSocket failed: invalid target: echo is not an absolute URL"},
        {"ws://127.0.0.1:99999/", "WebSocket failed: invalid target: the port \"99999\" is not a number from 0 to 65535"},
        {fmt::format("ws://127.0.0.1:{}/", engine_testing::free_loopback_port()),
         "WebSocket failed: connect failed: Connection refused"},
    };
    for (const auto& [url, expected] : cases) {
        auto opened = run(protocol.connect(ws_request(url)));
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error().display(), expected);
    }
}

TEST_F(WebsocketTest, WssTrustsOnlyTheAuthoritiesItWasGiven) {
    if (!WsPeers::get().tls.listening()) GTEST_SKIP() << "the TLS ws peer did not start";
    // The fixture's protocol was built without any authority, so it cannot verify the certificate
    // signed by the test authority and the connect has to fail.
    auto untrusted = run(protocol.connect(ws_request(WsPeers::get().secure_url("/echo"))));
    ASSERT_FALSE(untrusted);
    // Only the beginning is compared, which leaves the detail after it free to vary; the full text
    // is printed on failure.
    EXPECT_TRUE(untrusted.error().display().starts_with("WebSocket failed: connect failed: certificate verify failed"))
        << untrusted.error().display();

    // The constructor takes the text of the authority's certificate, not the path to it.
    const WebsocketProtocol trusting(engine_testing::read_text(WsPeers::get().certificates.ca));
    DuplexOpened opened = open(trusting, ws_request(WsPeers::get().secure_url("/echo")));
    ASSERT_TRUE(opened.session);
    next(opened.events);
    ASSERT_TRUE(run(opened.session->send_text("over tls")));
    EXPECT_EQ(text_of(next(opened.events)), "over tls");
    EXPECT_TRUE(run(opened.session->close()));
    auto last = next(opened.events);
    EXPECT_TRUE(last && std::holds_alternative<DuplexEvent::Closed>(last->value));
}

// Messages the server sent before it saw the client's close still reach the events, up to the
// server's answering close.
TEST_F(WebsocketTest, AClosingClientReadsUntilTheServersClose) {
    DuplexOpened opened = open(protocol, ws_request(WsPeers::get().url("/echo")));
    ASSERT_TRUE(opened.session);
    next(opened.events);
    constexpr int count = 20;
    // All twenty messages go out before a single echo is read, so when close() is called below
    // some echoes may still be on their way.
    for (int i = 0; i < count; ++i) ASSERT_TRUE(run(opened.session->send_text("echo " + std::to_string(i))));
    ASSERT_TRUE(run(opened.session->close()));
    for (int i = 0; i < count; ++i) EXPECT_EQ(text_of(next(opened.events)), "echo " + std::to_string(i));
    auto closed = next(opened.events);
    EXPECT_TRUE(closed && std::holds_alternative<DuplexEvent::Closed>(closed->value)) << text_of(closed);
    EXPECT_FALSE(next(opened.events));
}

// The library answers pings and the server's close by itself; after the client's own close frame
// nothing may follow, over either stream.
TEST_F(WebsocketTest, AClosingClientSendsOneCloseFrameAndNothingAfterIt) {
    if (!WsPeers::get().tls.listening()) GTEST_SKIP() << "the TLS ws peer did not start";
    const WebsocketProtocol trusting(engine_testing::read_text(WsPeers::get().certificates.ca));
    // One protocol object serves both schemes; the authority it holds matters only for wss.
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        const auto url = [&](std::string_view path) { return secure ? WsPeers::get().secure_url(path) : WsPeers::get().url(path); };
        // Whether a ping is being answered at the moment of the close depends on timing, so each
        // scheme gets several rounds.
        for (int round = 0; round < 5; ++round) {
            DuplexOpened opened = open(trusting, ws_request(url("/ping-storm")));
            ASSERT_TRUE(opened.session);
            next(opened.events);
            ASSERT_TRUE(run(opened.session->close()));
            auto closed = next(opened.events);
            EXPECT_TRUE(closed && std::holds_alternative<DuplexEvent::Closed>(closed->value)) << text_of(closed);

            // The probe connects only after Closed has been read, when the connection it asks
            // about is over.
            DuplexOpened probe = open(trusting, ws_request(url("/last-frames")));
            next(probe.events);
            EXPECT_EQ(schema::Json::parse(text_of(next(probe.events))),
                      (schema::Json{{"closeFrames", 1}, {"framesAfterClose", 0}}));
        }
    }
}

// A full queue holds its sender back until the receiver takes an item, and a closing owner that
// has fallen behind throws the unread messages away; the end stays.
TEST(EventQueueTest, AFullQueueHoldsTheSenderBackUntilRead) {
    asio::thread_pool pool{1};
    // Room for two items; the second limit is set out of reach so that only the count can fill the
    // queue.
    auto [sender, receiver] = DuplexEvents::make({2, SIZE_MAX});
    const auto message = [](std::string text) { return DuplexEvent{DuplexEvent::Message{DuplexEvent::Text{std::move(text)}}}; };
    int allowed = 0;
    sender.send(message("a"));
    // One of two places is taken, so there is room and the callback runs at once, before when_room
    // returns.
    sender.when_room([&] { ++allowed; });
    EXPECT_EQ(allowed, 1);
    sender.send(message("b"));
    // "a" and "b" now fill the queue, so the callback is kept. It runs when receive() takes "a"
    // below, which is why allowed goes from 1 to 2 only then.
    sender.when_room([&] { ++allowed; });
    EXPECT_EQ(allowed, 1);
    auto first = engine_testing::run_bounded(pool, receiver.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(allowed, 2);

    sender.send(message("c"));
    // With "b", "c" and Closed waiting, the queue holds three items against a limit of two. send()
    // does not refuse the extra one; holding back is left to senders that wait for when_room.
    sender.send({DuplexEvent::Closed{}});
    // The predicate picks what may be dropped: "b" and "c" are messages and go, while Closed does
    // not match and stays to be read.
    receiver.backlog().discard_when_behind(&is_message);
    // Giving up the sender marks the end: once the remaining items are read, receive() returns an
    // empty optional.
    sender.reset();
    auto last = engine_testing::run_bounded(pool, receiver.receive());
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<DuplexEvent::Closed>(last->value));
    EXPECT_FALSE(engine_testing::run_bounded(pool, receiver.receive()));
}

TEST(UnboundedTest, DeliversEverythingSentBeforeReadingThenTheEnd) {
    asio::thread_pool pool{1};
    auto [sender, receiver] = DuplexEvents::make();
    for (int i = 0; i < 3; ++i) sender.send({DuplexEvent::Error{std::to_string(i)}});
    sender.reset();
    // The receiver is a by-value parameter, not a capture, so it is moved into the coroutine frame
    // and lives across each suspension. A capture would live in the lambda object instead.
    auto drain = [](DuplexEvents::Receiver events) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        while (auto event = co_await events.receive()) seen.push_back(std::get<DuplexEvent::Error>(event->value).message);
        co_return seen;
    };
    auto seen = engine_testing::run_bounded(pool, drain(std::move(receiver)));
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
}

}  // namespace
