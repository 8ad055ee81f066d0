/*
 * Tests duplex sessions, WebSocket and gRPC streams, from outside: IpcSession sends commands to
 * the tool running as its own process, and real peers answer on loopback ports. A command's reply
 * comes back from call(), while the events of a session (open, text, binary, closed) are read in
 * order with channel(). The tests follow sessions from open to close, hold a flooding peer against
 * a memory limit, and check the replies to commands that have no session to act on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>

#include "support/build_paths.hpp"
#include "support/ipc_session.hpp"
#include "support/peers.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::Json;

using testing::IpcSession;

std::string peer_script(const std::string& name) {
    // Needs MORVANE_SOURCE_DIR in the environment, since getenv gives null without it.
    return std::string(std::getenv("MORVANE_SOURCE_DIR")) + "/tests/peers/" + name;
}

TEST(DuplexIpcTest, WebSocketSessionOpensCarriesTextAndCloses) {
    const std::uint16_t port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess peer({"node", peer_script("ws-server.mjs"), std::to_string(port)}, port);
    // The peer must accept connections before the tool is told to connect, or the open would race
    // its start.
    ASSERT_TRUE(peer.listening());
    IpcSession ipc;
    // The script would throw if it were run, and the key is no part of the command; the connect
    // has to succeed regardless.
    const Json opened = ipc.call("ws_connect", {{"url", fmt::format("ws://127.0.0.1:{}/echo", port)},
                                                {"headers", Json::object()},
                                                {"envVariables", Json::object()},
                                                {"scripts", {{"pre", "throw new Error('not read')"}}}});
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    const std::string id = opened["result"];
    // The id is "duplex-", seven characters long, followed by at least one digit and nothing else.
    EXPECT_TRUE(id.starts_with("duplex-") && id.size() > 7 &&
                id.find_first_not_of("0123456789", 7) == std::string::npos)
        << id;
    const Json open = ipc.channel();
    EXPECT_EQ(open["type"], "open");
    // 101 is the HTTP status with which a server accepts the switch to WebSocket.
    EXPECT_EQ(open["status"], 101);

    // The reply only confirms that the command was taken; the echoed text arrives separately as a
    // channel event.
    EXPECT_EQ(ipc.call("duplex_send_text", {{"id", id}, {"data", "hi there"}}), (Json{{"result", nullptr}}));
    EXPECT_EQ(ipc.channel(), (Json{{"type", "text"}, {"data", "hi there"}}));
    EXPECT_EQ(ipc.call("duplex_send_binary", {{"id", id}, {"data", "AP8="}}), (Json{{"result", nullptr}}));
    EXPECT_EQ(ipc.channel(), (Json{{"type", "binary"}, {"data", "AP8="}}));

    // A second session gets an id of its own.
    const Json second = ipc.call("ws_connect", {{"url", fmt::format("ws://127.0.0.1:{}/close", port)},
                                                {"headers", Json::object()},
                                                {"envVariables", Json::object()}});
    ASSERT_TRUE(second.contains("result")) << second.dump();
    EXPECT_NE(second["result"], id);
    // Events of both sessions are read from the same place. The first one is idle here, so what
    // comes next belongs to the second.
    EXPECT_EQ(ipc.channel()["type"], "open");
    const Json closed = ipc.channel();
    EXPECT_EQ(closed["type"], "closed");
    // The code and reason come from the peer and must get through unchanged. Codes from 4000 to
    // 4999 are left to applications by the WebSocket standard.
    EXPECT_EQ(closed["code"], 4001);
    EXPECT_EQ(closed["reason"], "going away now");
    EXPECT_TRUE(closed["duration_ms"].is_number_unsigned());
    // Ended by itself, still listed: the session's own refusal answers.
    EXPECT_EQ(ipc.call("duplex_send_text", {{"id", second["result"]}, {"data", "x"}}),
              (Json{{"result", nullptr}}));

    // Unlike a session that ended by itself, one closed by command is taken off the list, so the
    // late send finds no session.
    EXPECT_EQ(ipc.call("duplex_close", {{"id", id}}), (Json{{"result", nullptr}}));
    EXPECT_EQ(ipc.channel()["type"], "closed");
    EXPECT_EQ(ipc.call("duplex_send_text", {{"id", id}, {"data", "late"}}),
              (Json{{"error", "no such duplex session"}}));
}

TEST(DuplexIpcTest, GrpcStreamsOpenThroughTheCommandAndUnaryMethodsAreRefused) {
    const std::uint16_t port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess server({engine::testing::grpc_test_server_program(), std::to_string(port)}, port);
    ASSERT_TRUE(server.listening());
    const fs::path data = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc";
    Json args = {{"target", fmt::format("127.0.0.1:{}", port)},
                 {"service", "morvane.test.Items"},
                 {"method", "Echo"},
                 {"message", "{}"},
                 {"messages", Json::array()},
                 {"protoPath", "items.proto"},
                 {"headers", Json::object()},
                 {"envVariables", {{"who", "ada"}}},
                 {"workspaceDir", data.string()}};
    IpcSession ipc;
    // Echo is a unary method, so the open is refused with an error reply and no session comes of
    // it.
    EXPECT_EQ(ipc.call("grpc_stream_open", args),
              (Json{{"error", "gRPC failed: method is unary; use send instead of open_stream"}}));

    args["method"] = "Watch";
    // The placeholder is filled from envVariables before the message is sent, so the server
    // returns "ada" in both replies.
    args["message"] = R"({"text":"{{who}}","replies":2})";
    const Json watch = ipc.call("grpc_stream_open", args);
    ASSERT_TRUE(watch.contains("result")) << watch.dump();
    EXPECT_EQ(ipc.channel(), (Json{{"type", "open"}, {"status", 200}, {"headers", Json::object()}}));
    // The count arrives as a string, the form in which protobuf's JSON mapping writes 64-bit
    // integers.
    for (const char* count : {"1", "2"}) {
        const Json text = ipc.channel();
        ASSERT_EQ(text["type"], "text") << text.dump();
        const Json reply = Json::parse(text["data"].get<std::string>());
        EXPECT_EQ(reply["text"], "ada");
        EXPECT_EQ(reply["count"], count);
    }
    EXPECT_EQ(ipc.channel()["type"], "closed");

    args["method"] = "Collect";
    // The open must also work without this key; here the client's input comes from `messages`
    // instead.
    args.erase("message");
    args["messages"] = {R"({"text":"a"})", R"({"text":"b"})"};
    const Json collect = ipc.call("grpc_stream_open", args);
    ASSERT_TRUE(collect.contains("result")) << collect.dump();
    // Follows the two messages given at the open, so "abc" below proves that the initial ones go
    // out first and in order.
    EXPECT_EQ(ipc.call("duplex_send_text", {{"id", collect["result"]}, {"data", R"({"text":"c"})"}}),
              (Json{{"result", nullptr}}));
    // Ends only the sending side. The server can then give its joined reply, which a full close
    // could cut off.
    EXPECT_EQ(ipc.call("duplex_close_send", {{"id", collect["result"]}}), (Json{{"result", nullptr}}));
    EXPECT_EQ(ipc.channel()["type"], "open");
    const Json joined = ipc.channel();
    EXPECT_EQ(Json::parse(joined["data"].get<std::string>())["text"], "abc") << joined.dump();
    EXPECT_EQ(ipc.channel()["type"], "closed");
    // The stream has ended but is still listed, so the refusal is about the kind of frame and not
    // about an unknown session.
    EXPECT_EQ(ipc.call("duplex_send_binary", {{"id", collect["result"]}, {"data", "AA=="}}),
              (Json{{"error", "not implemented: binary frames not supported by this protocol"}}));
}

// The most memory the process has held so far, in bytes.
std::size_t peak_rss(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the figure in kB after the six characters of the label. stoull skips
        // the blanks and stops at the unit, so "VmHWM: 2048 kB" becomes 2,097,152 bytes.
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    // Reached when the file cannot be read or has no such line.
    return 0;
}

// A peer that sends faster than the page reads is held back by its transport: the tool's memory
// stays bounded while nothing is read, and a close drops the backlog instead of delivering it.
TEST(DuplexIpcTest, AFloodingPeerIsHeldBackWhileThePageDoesNotRead) {
    // Both peers start before the table is built, because its arguments contain their ports.
    const std::uint16_t ws_port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess ws_peer({"node", peer_script("ws-server.mjs"), std::to_string(ws_port)}, ws_port);
    ASSERT_TRUE(ws_peer.listening());
    const std::uint16_t grpc_port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess grpc_peer({engine::testing::grpc_test_server_program(), std::to_string(grpc_port)}, grpc_port);
    ASSERT_TRUE(grpc_peer.listening());
    // 20,000 messages of 16 KiB: over 300 MiB if they were all taken in.
    constexpr int count = 20'000, size = 16 * 1024;
    const fs::path data = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/grpc";
    struct Case {
        const char* name;
        const char* command;
        Json args;
        bool close_counted;  // a gRPC server streams on through the grace period after a close
    };
    const Case cases[] = {
        {"websocket", "ws_connect",
         {{"url", fmt::format("ws://127.0.0.1:{}/flood?count={}&size={}", ws_port, count, size)},
          {"headers", Json::object()},
          {"envVariables", Json::object()}},
         true},
        {"grpc", "grpc_stream_open",
         {{"target", fmt::format("127.0.0.1:{}", grpc_port)},
          {"service", "morvane.test.Items"},
          {"method", "Watch"},
          {"message", Json{{"text", std::string(size, 'x')}, {"replies", count}}.dump()},
          {"messages", Json::array()},
          {"protoPath", "items.proto"},
          {"headers", Json::object()},
          {"envVariables", Json::object()},
          {"workspaceDir", data.string()}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a process of its own. The peak never falls, so in a shared process the
        // growth of the first case could hide that of the second.
        IpcSession ipc;
        const Json opened = ipc.call(c.command, c.args);
        ASSERT_TRUE(opened.contains("result")) << opened.dump();
        // Waiting for the open keeps the cost of connecting out of the growth measured from here.
        ASSERT_EQ(ipc.channel()["type"], "open");
        const std::size_t before = peak_rss(ipc.pid());
        // The page reads nothing for a while: without a bound, the flood piles up in the tool.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // The flood comes to 20,000 × 16 KiB, or 312.5 MiB, and the growth allowed below is 64
        // MiB, about a fifth of it.
        const std::size_t flooded = peak_rss(ipc.pid());
#if !defined(__SANITIZE_ADDRESS__)
        // Under the address sanitizer freed memory stays quarantined, so the peak is no measure.
        EXPECT_LT(flooded - before, std::size_t(64) << 20) << "peak grew from " << before << " to " << flooded;
#else
        (void)before;
        (void)flooded;
#endif

        // Sent without waiting for its reply, so that the loop below sees each line as it comes
        // and can count the texts still delivered.
        ipc.send("duplex_close", {{"id", opened["result"]}});
        int after_close = 0;
        while (true) {
            const Json line = ipc.next();
            ASSERT_FALSE(line.is_null()) << "no end after the close";
            // Replies to commands, such as the one to the close, carry no channel event and are
            // passed over.
            if (!line.contains("channel")) continue;
            const std::string type = line["channel"]["type"];
            // The first event that is not a text ends the count.
            if (type != "text") break;
            ++after_close;
        }
        if (c.close_counted) {
            // Some texts may already be on their way when the close is sent, so up to 3,999 of the
            // 20,000 are accepted. Delivering the whole backlog would go far beyond that.
            EXPECT_LT(after_close, count / 5);
        }
    }
}

TEST(DuplexIpcTest, AnswersWithoutASession) {
    // The malformed data shows that base64 is checked before the session is looked up, since no
    // duplex-1 exists. In "QQ*=" the symbol * is ASCII 42 at offset 2. Five characters leave one
    // over, too few bits for a byte. In "QR==" the R, ASCII 82, has bits set that the padding
    // requires to be zero. "QQ=" lacks a padding sign. Well-formed data gets as far as the missing
    // session. Closing an unknown id still succeeds, so a close can be repeated.
    const std::vector<std::pair<Json, Json>> cases = {
        {{{"cmd", "duplex_send_binary"}, {"args", {{"id", "duplex-1"}, {"data", "QQ*="}}}},
         {{"error", "Invalid symbol 42, offset 2."}}},
        {{{"cmd", "duplex_send_binary"}, {"args", {{"id", "duplex-1"}, {"data", "QUJDR"}}}},
         {{"error", "Invalid input length: 5"}}},
        {{{"cmd", "duplex_send_binary"}, {"args", {{"id", "duplex-1"}, {"data", "QR=="}}}},
         {{"error", "Invalid last symbol 82, offset 1."}}},
        {{{"cmd", "duplex_send_binary"}, {"args", {{"id", "duplex-1"}, {"data", "QQ="}}}},
         {{"error", "Invalid padding"}}},
        {{{"cmd", "duplex_send_binary"}, {"args", {{"id", "duplex-1"}, {"data", "QQ=="}}}},
         {{"error", "no such duplex session"}}},
        {{{"cmd", "duplex_send_binary"}, {"args", {{"id", "duplex-1"}, {"data", ""}}}},
         {{"error", "no such duplex session"}}},
        {{{"cmd", "duplex_close_send"}, {"args", {{"id", "duplex-1"}}}}, {{"error", "no such duplex session"}}},
        {{{"cmd", "duplex_close"}, {"args", {{"id", "duplex-1"}}}}, {{"result", nullptr}}},
        {{{"cmd", "ws_connect"}, {"args", {{"headers", Json::object()}}}},
         {{"error", "invalid args `url` for command `ws_connect`: command ws_connect missing required key url"}}},
        {{{"cmd", "grpc_stream_open"},
          {"args", {{"target", "127.0.0.1:1"}, {"service", "s"}, {"method", "m"}, {"protoPath", ""}}}},
         {{"error", "invalid args `messages` for command `grpc_stream_open`: command grpc_stream_open missing "
                    "required key messages"}}},
        {{{"cmd", "ws_connect"},
          {"args", {{"url", "ws://127.0.0.1:1/"}, {"headers", Json::object()}, {"envVariables", Json::object()},
                    {"settings", 5}}}},
         nullptr},
    };
    // One process serves the whole table, because none of the cases manages to open a session that
    // could affect the next.
    IpcSession ipc;
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line.dump());
        const Json answer = ipc.call(line["cmd"], line["args"]);
        // A null expectation stands for a check of the beginning alone: the fault must name
        // `settings`, while the rest of its wording is left open.
        if (expected.is_null()) {
            EXPECT_TRUE(answer.value("error", "").starts_with("invalid args `settings` for command `ws_connect`"))
                << answer.dump();
        } else {
            EXPECT_EQ(answer, expected);
        }
    }
}

}  // namespace
}  // namespace morvane::desktop
