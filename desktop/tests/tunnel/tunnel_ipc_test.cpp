/*
 * Drives the tunnel commands from outside the process: a test sends a command over the IPC
 * session, reads the lines that come back, and checks them against what the cloud and edge peers
 * report on their control paths. Client traffic goes another way, through raw sockets to the
 * edge's public port. The fixture keeps one growing list of events and one cursor into it: waiting
 * for a command's answer adds events, and waiting for an event moves the cursor. So a test skips
 * the events already seen before it provokes a change, or an older event of the same kind would
 * satisfy the wait. The TLS test does without the fixture, because it needs an edge with a
 * certificate and a session without the edge override.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ipc_session.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"
#include "sync/files.hpp"

// Tunnels through morvane-ipc --session: the cloud stand-in creates them, the stand-in edge
// (yamux-js in server mode) opens a stream per connection to its public port, and the tunnel
// forwards each to a real local server.
namespace morvane::desktop::commands::tunnel {
namespace {

using schema::Json;
using Clock = std::chrono::steady_clock;

// Expected both when a running tunnel is refused after a revoke and when the very first attempt
// gets a 401. A 403 or 404 gives a different message.
const std::string rejected = "the tunnel token was rejected (tunnel closed or expired)";

// Sends `request` to 127.0.0.1:port, half-closes when asked, and reads until the server closes
// (or 30 s pass). `closed` tells whether the server ended the connection.
struct Exchange {
    std::string reply;
    // Stays false when the dial failed or the deadline passed, so a test can tell an ended
    // connection from one that hangs.
    bool closed = false;
};
// A connection to 127.0.0.1:port, or -1.
int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; without it SIGPIPE would end the whole test
// process. An error just stops the sending, and the reader's side shows the outcome.
void send_all(int fd, const std::string& bytes, bool half_close) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Only the write direction ends here: the server sees the end of the input while the reply can
    // still be read from the same socket.
    if (half_close) ::shutdown(fd, SHUT_WR);
}

// Reads until the server closes (or 30 s pass), then closes `fd`.
void read_reply(int fd, Exchange& out) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    char chunk[65536];
    while (Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Waits in slices of at most a second, so the deadline is checked again even when nothing
        // arrives.
        if (::poll(&ready, 1, 1000) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // 0 is an orderly end and a negative value an error such as a reset; both count as closed
        // by the server.
        if (n <= 0) {
            out.closed = true;
            break;
        }
        out.reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Returns an empty reply with `closed` false when the dial fails. The socket is closed by
// read_reply(), not here.
Exchange exchange(std::uint16_t port, const std::string& request, bool half_close) {
    Exchange out;
    const int fd = dial(port);
    if (fd < 0) return out;
    // Sending and reading run side by side. With a large body echoed while it is still being sent,
    // a client that sent everything first could fill the buffers in both directions and stall.
    std::thread writer([&] { send_all(fd, request, half_close); });
    read_reply(fd, out);
    writer.join();
    return out;
}

// "Connection: close" makes the server end the connection after its reply, which is what
// read_reply() waits for; a connection kept alive would run into the 30 s deadline.
std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: t1.tunnels.test\r\nConnection: close\r\n\r\n";
}

// The public port is picked here and handed to the peer as its first argument, ahead of any
// certificate and key paths. port() is where the tunnel connects, public_port() where the clients
// do.
class Edge {
public:
    explicit Edge(std::vector<std::string> tls = {})
        : public_port_(engine::testing::free_loopback_port()), peer_("tunnel-edge.mjs", args(public_port_, tls)) {}
    bool running() const { return peer_.running(); }
    std::uint16_t port() const { return peer_.port(); }
    std::uint16_t public_port() const { return public_port_; }
    // Parsing with exceptions off gives a discarded value for a body that isn't JSON, so the test
    // fails at its own comparison instead of by a throw.
    Json control(const std::string& path) const {
        return Json::parse(desktop::testing::http_get(peer_.origin() + path).body, nullptr, false);
    }

private:
    static std::vector<std::string> args(std::uint16_t port, std::vector<std::string> tls) {
        tls.insert(tls.begin(), std::to_string(port));
        return tls;
    }
    // Must stay declared before `peer_`: members are initialised in the order of declaration, and
    // the peer's arguments read this port.
    std::uint16_t public_port_;
    engine::testing::NodePeer peer_;
};

// The order of the members matters: `ipc` takes its environment from the origin of `cloud` and the
// port of `edge`, so both must exist first. Destruction runs the other way round, so the session
// goes before its peers.
struct TunnelIpc : ::testing::Test {
    engine::testing::NodePeer cloud{"cloud-standin.mjs"};
    Edge edge;
    desktop::testing::IpcSession ipc{"tunnel-ipc",
                                     {{"MORVANE_TEST_CLOUD_URL", cloud.origin()},
                                      {"MORVANE_TEST_TUNNEL_URL", "ws://127.0.0.1:" + std::to_string(edge.port())}}};
    std::vector<Json> events;  // every event line, in order
    // Every line as text, answers as well as events, for the check that the tunnel token appears
    // in none of them.
    std::vector<std::string> lines;

    // Every read in the fixture goes through here, so an event that arrives while a command waits
    // for its answer is kept for await_event().
    Json next_line() {
        Json line = ipc.next();
        lines.push_back(line.dump());
        if (line.contains("event")) events.push_back(line);
        return line;
    }
    // Takes the first line with a result or an error as the answer, without matching it to the
    // command, so commands must go one at a time. A null line, when the session has no more to
    // give, ends the wait too.
    Json call(const std::string& command, const Json& args = Json::object()) {
        ipc.send(command, args);
        while (true) {
            Json line = next_line();
            if (line.is_null() || line.contains("result") || line.contains("error")) return line;
        }
    }
    // Looks for the key and not for a value, since null is a proper result: tunnel_stop answers
    // with it. A missing result is recorded as a failure and the test goes on with a placeholder
    // text.
    Json result(const std::string& command, const Json& args = Json::object()) {
        const Json line = call(command, args);
        EXPECT_TRUE(line.contains("result")) << command << " " << args.dump() << " -> " << line.dump();
        return line.contains("result") ? line["result"] : Json("no result");
    }
    // When the command succeeds against expectation, the whole line is returned, so the caller's
    // comparison shows what came instead.
    std::string error(const std::string& command, const Json& args = Json::object()) {
        const Json line = call(command, args);
        EXPECT_TRUE(line.contains("error")) << command << " -> " << line.dump();
        return line.contains("error") ? line["error"].get<std::string>() : line.dump();
    }
    // The first event from the cursor on that matches, reading lines as needed; the cursor
    // moves past it.
    std::size_t cursor = 0;
    // Events that don't match are passed over for good. With five events and the cursor at 3, it
    // tries 3 and 4 and then reads a line; if that adds an event, it is tried at 5. Returns null
    // once the session has no more lines.
    Json await_event(const std::function<bool(const Json&)>& wanted) {
        while (true) {
            for (; cursor < events.size(); ++cursor)
                if (wanted(events[cursor])) return events[cursor++];
            if (next_line().is_null()) return nullptr;
        }
    }
    // Takes the very next event whatever it is, so a test can assert that nothing came in between.
    Json next_event() {
        return await_event([](const Json&) { return true; });
    }
    // Skips only what has been read so far; an event still waiting in the session's output is not
    // yet in the list and will be seen later.
    void skip_seen() { cursor = events.size(); }
    // Matches only a list of exactly one tunnel, so it can't be used while two are running. The
    // size is checked before the first element is read.
    Json await_state(const std::string& state) {
        return await_event([&](const Json& e) {
            return e["event"] == "tunnel" && e["payload"].size() == 1 && e["payload"][0]["state"] == state;
        });
    }
    Json await_error() {
        return await_event([](const Json& e) { return e["event"] == "tunnel-error"; });
    }
    Json cloud_control(const std::string& path) {
        return Json::parse(desktop::testing::http_get(cloud.origin() + path).body, nullptr, false);
    }
    // The delete calls the cloud saw; a tunnel task sends its own after its events, so this
    // waits a while for `at_least` of them.
    std::vector<std::string> deletes(std::size_t at_least = 0) {
        // The log holds the whole history, so each try starts from an empty list. With `at_least`
        // 0 the first try returns at once; otherwise it gives up after about 5 s and returns what
        // there is, which the caller's comparison then rejects.
        std::vector<std::string> out;
        for (int i = 0; i < 50; ++i) {
            out.clear();
            for (const Json& r : cloud_control("/__log"))
                if (r["method"] == "DELETE") out.push_back(r["url"]);
            if (out.size() >= at_least) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }
    void sign_in() { ASSERT_TRUE(result("sync_connect", {{"deviceToken", "dev-standin"}}).is_object()); }
    // Signed in, one tunnel to `local` and connected.
    void connect_to(const engine::testing::TestServer& local) {
        sign_in();
        start(static_cast<std::uint16_t>(std::stoi(local.origin().substr(local.origin().rfind(':') + 1))));
        ASSERT_FALSE(await_state("connected").is_null());
    }
    // A null label is left out of the arguments altogether; the cloud then receives an empty
    // label.
    Json start(std::uint16_t port, const Json& label = nullptr) {
        Json args{{"port", port}};
        if (!label.is_null()) args["label"] = label;
        return result("tunnel_start", args);
    }
};

TEST_F(TunnelIpc, ForwardsRealRequestsThroughThePublicPort) {
    ASSERT_TRUE(cloud.running() && edge.running());
    engine::testing::TestServer local;
    const auto port = static_cast<std::uint16_t>(std::stoi(local.origin().substr(local.origin().rfind(':') + 1)));
    EXPECT_EQ(error("tunnel_start", {{"port", port}}),
              "not signed in \u2014 connect your cloud account first (Settings \u2192 Cloud)");
    sign_in();
    const Json info = start(port, "web");
    // Comparing the dumped text also catches an extra or missing field. The expiry is copied from
    // the answer itself, so only its place is checked, not its value.
    EXPECT_EQ(info.dump(), R"({"id":"tun_1","url":"https://t1.tunnels.test","label":"web","localPort":)" +
                               std::to_string(port) + R"(,"expiresAt":")" + info["expiresAt"].get<std::string>() + R"("})");
    EXPECT_FALSE(await_state("connected").is_null());
    EXPECT_EQ(events.front()["payload"][0]["state"], "connecting");
    EXPECT_EQ(edge.control("/__stats")["authorization"], "Bearer tun-1");
    EXPECT_EQ(error("tunnel_start", {{"port", port}}), "port " + std::to_string(port) + " is already tunneled");

    // 10 MB up, answered once the client has finished sending; the echo comes back whole.
    const std::string body = engine::testing::TestServer::large_body(10'000'000);
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t1.tunnels.test\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    // The half-close tells the local server that the client has finished, so this also checks that
    // the end of the input passes through the tunnel while the reply direction stays open.
    const Exchange echoed = exchange(edge.public_port(), post, true);
    EXPECT_TRUE(echoed.closed);
    EXPECT_TRUE(echoed.reply.starts_with("HTTP/1.1 200")) << echoed.reply.substr(0, 200);
    EXPECT_GT(echoed.reply.size(), body.size());
    EXPECT_NE(echoed.reply.find(body.substr(body.size() - 4096)), std::string::npos);

    // 100 at once, each on its own stream.
    std::vector<Exchange> replies(100);
    std::vector<std::thread> clients;
    // Each thread writes only its own element, and the vector has its full size before they start,
    // so no lock is needed.
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = exchange(edge.public_port(), get("/hello"), false); });
    for (auto& c : clients) c.join();
    std::size_t answered = 0;
    for (const Exchange& r : replies) answered += r.reply.starts_with("HTTP/1.1 200") && r.reply.ends_with("hello");
    EXPECT_EQ(answered, replies.size());

    const Json status = result("tunnel_status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["state"], "connected");
    EXPECT_EQ(status[0]["info"], info);
    const Json remote = result("tunnel_list_remote");
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].size(), 7u);
    EXPECT_EQ(remote[0]["id"], "tun_1");

    EXPECT_EQ(result("tunnel_stop", {{"id", "tun_1"}}), nullptr);
    // Read without waiting: the event with the empty list must come before the answer to the stop.
    // The delete call, too, must have reached the cloud by then.
    EXPECT_EQ(events.back()["payload"], Json::array());
    EXPECT_EQ(deletes(), std::vector<std::string>{"/api/tunnels/tun_1"});
    // Stopping a tunnel that is already gone succeeds quietly and sends no second delete.
    EXPECT_EQ(result("tunnel_stop", {{"id", "tun_1"}}), nullptr);
    EXPECT_EQ(deletes().size(), 1u);
    // The tunnel token never reaches the page.
    for (const std::string& line : lines) EXPECT_EQ(line.find("tun-1"), std::string::npos) << line;
}

TEST_F(TunnelIpc, AStreamToAClosedPortClosesAtOnceAndTheTunnelStays) {
    ASSERT_TRUE(cloud.running() && edge.running());
    sign_in();
    const std::uint16_t closed = engine::testing::free_loopback_port();
    start(closed);
    ASSERT_FALSE(await_state("connected").is_null());
    const std::size_t seen = events.size();
    const auto began = Clock::now();
    const Exchange refused = exchange(edge.public_port(), get("/"), false);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.reply, "");
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(result("tunnel_status")[0]["state"], "connected");
    // The status call above reads every line up to its answer, so an event caused by the refused
    // stream and sent before that answer would show in this count.
    EXPECT_EQ(events.size(), seen);
}

// Streams beyond 512 at once are reset at once, not queued behind the others.
TEST_F(TunnelIpc, StreamsBeyondTheCapAreResetAtOnce) {
    ASSERT_TRUE(cloud.running() && edge.running());
    engine::testing::TestServer local;
    const std::string silent = local.silent_origin();
    sign_in();
    start(static_cast<std::uint16_t>(std::stoi(silent.substr(silent.rfind(':') + 1))));
    ASSERT_FALSE(await_state("connected").is_null());
    std::vector<int> sockets;
    // 520 connections against a cap of 512 leave 8 to be reset. The sockets stay open until the
    // final count, so that none of them frees a place for another.
    for (int i = 0; i < 520; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(edge.public_port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockets.push_back(fd);
    }
    std::size_t closed = 0;
    for (int round = 0; round < 50 && closed < 8; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = 0;
        for (int fd : sockets) {
            pollfd ready{fd, POLLIN, 0};
            // poll() reports pending data as well as a closed connection, so this counts closed
            // ones only as long as the local server sends nothing.
            closed += ::poll(&ready, 1, 0) == 1;
        }
    }
    // The loop above stops as soon as 8 have closed. The extra pause and the fresh count show that
    // no stream within the cap gets closed after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    closed = 0;
    for (int fd : sockets) {
        pollfd ready{fd, POLLIN, 0};
        closed += ::poll(&ready, 1, 0) == 1;
        ::close(fd);
    }
    EXPECT_EQ(closed, 8u);
    EXPECT_EQ(result("tunnel_status")[0]["state"], "connected");
}

TEST_F(TunnelIpc, EveryLossReconnectsUntilTheEdgeRefusesTheToken) {
    ASSERT_TRUE(cloud.running() && edge.running());
    engine::testing::TestServer local;
    connect_to(local);
    // Text, ping and close frames, a drop and a clean end: each loss reconnects.
    edge.control("/__text");
    edge.control("/__ping");
    for (const char* loss : {"/__drop", "/__drop", "/__end", "/__close"}) {
        // Without this, the "connected" event of an earlier round could stand in for the new one.
        skip_seen();
        edge.control(loss);
        EXPECT_FALSE(await_state("reconnecting").is_null()) << loss;
        EXPECT_FALSE(await_state("connected").is_null()) << loss;
        const Exchange r = exchange(edge.public_port(), get("/hello"), false);
        EXPECT_TRUE(r.reply.ends_with("hello")) << loss;
    }
    // One first session and four losses make 5, so the text and ping frames cost no session.
    EXPECT_EQ(edge.control("/__stats")["sessions"], 5);
    // A loss that is followed by a reconnect must leave the tunnel in place at the cloud.
    EXPECT_TRUE(deletes().empty());

    // The revoke comes before the drop, so the reconnect already meets the refusal.
    edge.control("/__revoke");
    skip_seen();
    edge.control("/__drop");
    EXPECT_FALSE(await_state("reconnecting").is_null());
    // The error must directly follow "reconnecting", with no further state event between them.
    const Json failed = next_event();
    EXPECT_EQ(failed["payload"].dump(), R"({"id":"tun_1","label":"","error":")" + rejected + R"("})");
    EXPECT_EQ(next_event()["payload"], Json::array());
    EXPECT_EQ(result("tunnel_status"), Json::array());
    EXPECT_EQ(deletes(1), std::vector<std::string>{"/api/tunnels/tun_1"});
}

TEST_F(TunnelIpc, AGoAwayLetsOpenStreamsFinishThenReconnects) {
    ASSERT_TRUE(cloud.running() && edge.running());
    engine::testing::TestServer local;
    connect_to(local);
    skip_seen();
    Exchange slow;
    std::thread client([&] { slow = exchange(edge.public_port(), get("/slow?chunks=6&delay_ms=250"), false); });
    // Six chunks 250 ms apart take over a second, so after 400 ms the reply has begun and is not
    // yet over when the go away arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    edge.control("/__goaway");
    client.join();
    EXPECT_NE(slow.reply.find("chunk 5\n"), std::string::npos) << slow.reply;
    // The empty last chunk ends a chunked body, so finding it at the end shows the reply wasn't
    // cut short.
    EXPECT_TRUE(slow.reply.ends_with("0\r\n\r\n")) << slow.reply;
    EXPECT_FALSE(await_state("reconnecting").is_null());
    EXPECT_FALSE(await_state("connected").is_null());
    EXPECT_EQ(edge.control("/__stats")["sessions"], 2);
    EXPECT_TRUE(exchange(edge.public_port(), get("/hello"), false).reply.ends_with("hello"));
}

// A normal go away with replies in flight: every stream finishes, and each reply's last bytes and
// FIN reach the far side before the session closes. The readers start only after the go away,
// so no reply can be over before it.
TEST_F(TunnelIpc, AGoAwayDeliversEveryReplyInFlightWhole) {
    ASSERT_TRUE(cloud.running() && edge.running());
    engine::testing::TestServer local;
    connect_to(local);
    skip_seen();
    constexpr std::size_t streams = 16, bytes = std::size_t{4} << 20;
    const std::string body = engine::testing::TestServer::large_body(bytes);
    // Hashes are compared instead of the 4 MiB bodies, so a mismatch doesn't print them whole.
    const std::size_t whole = std::hash<std::string_view>{}(body);
    const int opened_before = edge.control("/__stats")["opened"];
    std::vector<int> connections;
    for (std::size_t i = 0; i < streams; ++i) {
        connections.push_back(dial(edge.public_port()));
        ASSERT_GE(connections.back(), 0);
        send_all(connections.back(), get("/large?bytes=" + std::to_string(bytes)), true);
    }
    // Waits up to about 5 s until the edge has opened all 16 streams. A go away sent earlier could
    // precede some of them, and those would not be in flight.
    for (int i = 0; i < 100 && edge.control("/__stats")["opened"] != opened_before + static_cast<int>(streams); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(edge.control("/__stats")["opened"], opened_before + static_cast<int>(streams));
    edge.control("/__goaway");
    std::vector<Exchange> replies(streams);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < streams; ++i) readers.emplace_back([&, i] { read_reply(connections[i], replies[i]); });
    for (auto& reader : readers) reader.join();
    for (std::size_t i = 0; i < streams; ++i) {
        const Exchange& r = replies[i];
        EXPECT_TRUE(r.closed) << i;
        const std::size_t head = r.reply.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << i << ": " << r.reply.substr(0, 200);
        // The body starts four characters past `head`, after the blank line that ends the headers.
        EXPECT_EQ(std::hash<std::string_view>{}(std::string_view(r.reply).substr(head + 4)), whole)
            << i << ": " << r.reply.size() - head - 4 << " of " << bytes << " bytes";
    }
    EXPECT_FALSE(await_state("reconnecting").is_null());
    EXPECT_FALSE(await_state("connected").is_null());
}

TEST_F(TunnelIpc, AMalformedFrameIsAnsweredWithAProtocolErrorGoAway) {
    ASSERT_TRUE(cloud.running() && edge.running());
    engine::testing::TestServer local;
    connect_to(local);
    EXPECT_EQ(edge.control("/__stats")["goAway"], nullptr);
    skip_seen();
    edge.control("/__garbage");
    EXPECT_FALSE(await_state("reconnecting").is_null());
    // The GoAway is written out before the session closes, which can be after the state is told.
    Json go_away;
    for (int i = 0; i < 50 && (go_away = edge.control("/__stats")["goAway"]).is_null(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 1 is yamux's code for a protocol error; a normal go away carries 0.
    EXPECT_EQ(go_away, 1);
    EXPECT_FALSE(await_state("connected").is_null());
    EXPECT_TRUE(exchange(edge.public_port(), get("/hello"), false).reply.ends_with("hello"));
}

// The peak resident size of a process, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// An edge that sends pings and never reads: the answers wait in the bounded outbox and the
// tunnel stops reading, instead of growing without end.
TEST_F(TunnelIpc, AFloodOfPingsFromAnEdgeThatNeverReadsStaysBounded) {
    ASSERT_TRUE(cloud.running() && edge.running());
    engine::testing::TestServer local;
    connect_to(local);
    const long before = peak_kib(ipc.pid());
    ASSERT_GT(before, 0);
    edge.control("/__flood?count=4000000");
    std::this_thread::sleep_for(std::chrono::seconds(3));
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer freed memory stays quarantined, so the peak is no measure.
    const long after = peak_kib(ipc.pid());
    // Both values are in KiB, so the peak may grow by less than 48 MiB.
    EXPECT_LT(after - before, 48 * 1024) << before << " KiB before, " << after << " KiB after";
#endif
    // Reading again, the edge gets its answers over the same session (the edge's own parsing of
    // four million answers takes longer than a test should wait for them all).
    edge.control("/__resume");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Still the first session: the tunnel held out through the flood instead of dropping the edge
    // and reconnecting.
    EXPECT_EQ(edge.control("/__stats")["sessions"], 1);
    EXPECT_EQ(edge.control("/__stats")["live"], true);
    EXPECT_EQ(result("tunnel_status")[0]["state"], "connected");
}

TEST_F(TunnelIpc, AnExpiredTunnelIsNotReconnected) {
    ASSERT_TRUE(cloud.running() && edge.running());
    sign_in();
    // Set before the start, since the expiry comes with the cloud's create reply. A date in the
    // past doesn't prevent the first connection; it counts when the tunnel would reconnect.
    cloud_control("/__tunnels?expiresAt=2020-01-01T00%3A00%3A00Z");
    start(engine::testing::free_loopback_port());
    ASSERT_FALSE(await_state("connected").is_null());
    edge.control("/__drop");
    EXPECT_FALSE(await_state("reconnecting").is_null());
    EXPECT_EQ(next_event()["payload"]["error"], "the tunnel has expired");
    EXPECT_EQ(deletes(1), std::vector<std::string>{"/api/tunnels/tun_1"});
    // The one upgrade is the first connection: the expiry ends the tunnel before another attempt
    // reaches the edge.
    EXPECT_EQ(edge.control("/__stats")["upgrades"], 1);
}

TEST_F(TunnelIpc, StoppingDuringThePauseEndsWithoutAnotherEvent) {
    ASSERT_TRUE(cloud.running() && edge.running());
    sign_in();
    start(engine::testing::free_loopback_port());
    ASSERT_FALSE(await_state("connected").is_null());
    // Must precede the drop, or a quick reconnect could succeed before the stop is sent.
    edge.control("/__refuse?status=403&times=100");
    edge.control("/__drop");
    ASSERT_FALSE(await_state("reconnecting").is_null());
    EXPECT_EQ(result("tunnel_stop", {{"id", "tun_1"}}), nullptr);
    EXPECT_EQ(events.back()["payload"], Json::array());
    const std::size_t seen = events.size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // This call also reads the lines that came during the sleep. Without it the event count below
    // could not change, whatever the session had sent.
    EXPECT_EQ(result("tunnel_status"), Json::array());
    EXPECT_EQ(events.size(), seen);
    EXPECT_EQ(deletes().size(), 1u);
}

TEST_F(TunnelIpc, AFailedFirstAttemptEndsTheTunnelAndDeletesIt) {
    ASSERT_TRUE(cloud.running() && edge.running());
    sign_in();
    struct Case {
        std::string setup;    // the cloud's or the edge's control before the start
        std::string error;    // how the error begins
    };
    // In the second case %0A decodes to a newline, which an HTTP header value can't carry. The
    // last three show that only a 401 counts as a rejected token, while 403 and 404 are reported
    // as an edge that can't be reached.
    const std::vector<Case> cases = {
        {"cloud:/__tunnels?connectUrl=", "bad connect URL: "},
        {"cloud:/__tunnels?token=a%0Ab", "invalid tunnel token"},
        {"edge:/__refuse?status=401", rejected},
        {"edge:/__refuse?status=403", "could not reach the tunnel edge: "},
        {"edge:/__refuse?status=404", "could not reach the tunnel edge: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        // The bare path comes first, so that a case doesn't build on the cloud settings of the one
        // before.
        cloud_control("/__tunnels");
        if (c.setup.starts_with("cloud:")) cloud_control(c.setup.substr(6));
        else edge.control(c.setup.substr(5));
        skip_seen();
        const std::string id = "tun_" + std::to_string(n);
        const Json info = start(static_cast<std::uint16_t>(3000 + n), "l" + std::to_string(n));
        // The start itself succeeds with the tunnel's info; the failed connection is told only
        // afterwards, as an event. The third case, for example, starts port 3003 with label "l3"
        // and expects "tun_3".
        EXPECT_EQ(info["id"], id);
        const Json failed = await_error();
        EXPECT_TRUE(failed["payload"]["error"].get<std::string>().starts_with(c.error)) << c.setup << " " << failed.dump();
        EXPECT_EQ(failed["payload"]["label"], "l" + std::to_string(n));
        // "tunnel-error" comes before the list without the tunnel.
        EXPECT_EQ(next_event()["payload"], Json::array()) << c.setup;
        // Each case adds one delete, so case n waits for n of them and looks at the last.
        EXPECT_EQ(deletes(n).back(), "/api/tunnels/" + id) << c.setup;
    }
    EXPECT_EQ(deletes().size(), cases.size());
}

TEST_F(TunnelIpc, ListsSortByPortAndAReusedIdLeavesTheRunningTunnelAlone) {
    ASSERT_TRUE(cloud.running() && edge.running());
    sign_in();
    cloud_control("/__tunnels?id=twin");
    start(8080);
    cloud_control("/__tunnels?localPort=1");
    EXPECT_EQ(start(3000)["localPort"], 3000);  // the asked port, whatever the cloud says
    // Waits for the list that holds both tunnels; the lists before it hold one.
    const Json sorted = await_event([](const Json& e) { return e["event"] == "tunnel" && e["payload"].size() == 2; });
    EXPECT_EQ(sorted["payload"][0]["info"]["localPort"], 3000);
    EXPECT_EQ(sorted["payload"][1]["info"]["localPort"], 8080);
    const Json status = result("tunnel_status");
    EXPECT_EQ(status[0]["info"]["localPort"], 3000);
    EXPECT_EQ(status[1]["info"]["localPort"], 8080);

    // A create reply naming the running tunnel's id is a bad reply; that id is never deleted.
    cloud_control("/__tunnels?id=twin");
    EXPECT_EQ(error("tunnel_start", {{"port", 9000}}), "bad response: the service gave the id of a running tunnel (twin)");
    // A delete here would take down the running tunnel, which has the same id.
    EXPECT_EQ(deletes(), std::vector<std::string>{});
    const Json after = result("tunnel_status");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1]["info"]["id"], "twin");
    EXPECT_EQ(after[1]["info"]["localPort"], 8080);
    EXPECT_EQ(error("tunnel_start", {{"port", 0}}), "choose a local port to expose");

    const Json body = cloud_control("/__log");
    std::size_t posts = 0;
    for (const Json& r : body)
        if (r["method"] == "POST") {
            ++posts;
            // The creates arrive in the order of the starts: 8080, 3000, 9000. Port 0 adds no
            // fourth, so it is refused before the cloud is asked.
            EXPECT_EQ(r["body"], R"({"localPort":)" + std::to_string(posts == 1 ? 8080 : posts == 2 ? 3000 : 9000) +
                                     R"(,"label":""})");
        }
    EXPECT_EQ(posts, 3u);
}

// Without the test's edge origin: the cloud's connect URL is used as it is.
TEST(TunnelIpcTls, AnEdgeOutsideTheBuiltInRootsOrInClearIsRefused) {
    engine::testing::ScratchDir dir;
    engine::testing::TestCertificates certs(dir);
    ASSERT_TRUE(certs.made);
    engine::testing::NodePeer cloud{"cloud-standin.mjs"};
    Edge edge({certs.server_cert, certs.server_key});
    ASSERT_TRUE(cloud.running() && edge.running());
    desktop::testing::IpcSession ipc{"tunnel-tls", {{"MORVANE_TEST_CLOUD_URL", cloud.origin()}}};
    ASSERT_TRUE(ipc.call("sync_connect", {{"deviceToken", "dev-standin"}}).contains("result"));
    // Each case fails for its own reason: a certificate that the built-in roots don't vouch for,
    // clear text to a host that isn't loopback, and a scheme the tunnel doesn't speak.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wss://127.0.0.1:" + std::to_string(edge.port()) + "/connect", "certificate verify failed"},
        {"ws://edge.tunnels.test/connect", "an unencrypted edge is accepted on loopback only"},
        {"ftp://edge.tunnels.test/connect", "unsupported URL scheme \"ftp\""},
    };
    for (const auto& [url, why] : cases) {
        // The URL travels as a query value, so it is escaped to keep its own punctuation from
        // being read as part of the control request.
        desktop::testing::http_get(cloud.origin() + "/__tunnels?connectUrl=" + desktop::testing::url_escaped(url));
        ipc.send("tunnel_start", {{"port", 4000}});
        Json line;
        // Passes over the start's answer and the state events until the error comes; a null line
        // means the session has ended without one.
        do line = ipc.next();
        while (!line.is_null() && !(line.contains("event") && line["event"] == "tunnel-error"));
        ASSERT_FALSE(line.is_null()) << url;
        const std::string text = line["payload"]["error"];
        EXPECT_TRUE(text.starts_with("could not reach the tunnel edge: ")) << text;
        EXPECT_NE(text.find(why), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace morvane::desktop::commands::tunnel
