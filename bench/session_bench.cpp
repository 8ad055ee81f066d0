// What a session costs a message: 10,000 text round trips through a WebSocket session to the
// ws echo peer beside a bare Beast client loop, and 100,000 small replies of a gRPC server
// stream through a session beside a bare grpc++ reader loop, in one run. The goal is at most
// 1.5x each.
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/engine/protocol/websocket/websocket_protocol.hpp>

#include "session_bench.hpp"
#include "support/build_paths.hpp"
#include "support/peers.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace morvane;
using namespace session_bench;

// Runs each workload through the engine's protocol classes and through the bare library, and
// prints the mean seconds of three rounds with their ratio. main starts a WebSocket peer and a
// gRPC peer and goes on once both listen. run blocks main on a coroutine that the thread pool
// executes, while bare_replies is blocking code that main calls directly. Failures travel as
// exceptions that main does not catch, so a broken round ends the program before it prints
// figures.
constexpr int replies = 100'000;

// When a coroutine throws, co_spawn still has to hand its completion handler a value beside the
// exception. An optional can be empty there, so T needs no default constructor.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> work) {
    co_return co_await std::move(work);
}
// Blocks the calling thread until the coroutine ends. get() rethrows what the coroutine threw, so
// the optional is dereferenced only when it holds a value.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> work) {
    return std::move(*asio::co_spawn(pool, wrapped(std::move(work)), asio::use_future).get());
}

asio::awaitable<double> session_round_trips(std::string url) {
    engine::protocol::websocket::WebsocketProtocol protocol;
    schema::Request request;
    request.protocol = schema::Protocol::Websocket;
    request.url = std::move(url);
    auto opened = co_await protocol.connect(request);
    if (!opened) throw std::runtime_error(opened.error().display());
    co_await opened->events.receive();  // the open
    // Connecting and the first event stay outside the clock, which covers the echo loop alone.
    const auto start = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
        auto sent = co_await opened->session->send_text(payload);
        if (!sent) throw std::runtime_error(sent.error().display());
        // Waiting here before the next send keeps one message in flight, so the loop measures
        // latency rather than throughput.
        auto echo = co_await opened->events.receive();
        if (!echo) throw std::runtime_error("the session ended early");
    }
    // Read before the close, so that the closing handshake is not counted.
    const double elapsed = seconds_since(start);
    (void)co_await opened->session->close();
    co_return elapsed;
}

asio::awaitable<double> session_replies(engine::protocol::grpc::GrpcProtocol& protocol, std::uint16_t port) {
    schema::Request request;
    request.protocol = schema::Protocol::Grpc;
    request.url = "127.0.0.1:" + std::to_string(port);
    schema::GrpcCall call;
    call.protoPath = std::string(std::getenv("MORVANE_SOURCE_DIR") ? std::getenv("MORVANE_SOURCE_DIR") : ".") +
                     "/engine/tests/data/grpc/items.proto";
    call.service = "morvane.test.Items";
    call.method = "Watch";
    // Doubled braces are fmt's escape for single ones: the text becomes
    // {"text":"r","replies":100000}.
    call.message = fmt::format(R"({{"text":"r","replies":{}}})", replies);
    request.grpc = std::move(call);
    engine::protocol::HandlerContext context{protocol.unlayered(std::nullopt), {}, {}};
    // Opening the stream is inside the clock here, as it is in bare_replies.
    const auto start = Clock::now();
    auto opened = co_await protocol.open_stream_with(std::move(request), std::move(context));
    if (!opened) throw std::runtime_error(opened.error().display());
    int texts = 0;
    // The loop ends when receive yields nothing. Events of other kinds are passed over, so the
    // count holds messages alone.
    while (auto event = co_await opened->events.receive()) {
        if (std::holds_alternative<engine::protocol::DuplexEvent::Message>(event->value)) ++texts;
    }
    // A stream that ended early would otherwise pass for a fast one.
    if (texts != replies) throw std::runtime_error(fmt::format("{} replies of {}", texts, replies));
    co_return seconds_since(start);
}

// The same call read with the library's own loop, each reply only parsed off the wire.
double bare_replies(std::uint16_t port) {
    const auto start = Clock::now();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    grpc::CompletionQueue queue;
    // One operation is outstanding at a time, so a single tag serves them all and step need not
    // compare it.
    void* tag = reinterpret_cast<void*>(1);
    // Blocks for the next completion. False means that the operation failed, or that the queue is
    // shut down and empty.
    auto step = [&] {
        void* got = nullptr;
        bool ok = false;
        return queue.Next(&got, &ok) && ok;
    };
    auto stream = stub.PrepareCall(&context, "/morvane.test.Items/Watch", &queue);
    stream->StartCall(tag);
    step();
    // EchoRequest{text: "r", replies: 100000}
    const std::string request("\x0a\x01r\x28\xa0\x8d\x06", 7);
    // The reply count is fixed inside the request bytes above. A change to replies needs new bytes
    // and perhaps a new length, or the count check below throws.
    grpc::Slice slice(request);
    stream->Write(grpc::ByteBuffer(&slice, 1), tag);
    step();
    // Closes the client's side of the call: no further request follows.
    stream->WritesDone(tag);
    step();
    int read = 0;
    while (true) {
        grpc::ByteBuffer buffer;
        stream->Read(&buffer, tag);
        // A failed read marks the end of the stream, whether it finished or broke off.
        if (!step()) break;
        // Dump gives access to the raw slices; the protobuf message in them is not decoded.
        std::vector<grpc::Slice> slices;
        (void)buffer.Dump(&slices);
        ++read;
    }
    grpc::Status status;
    // status is filled in by the time the tag comes back, so it has to outlive the step that
    // follows.
    stream->Finish(&status, tag);
    step();
    // gRPC requires a completion queue to be shut down and drained before it is destroyed; step
    // returns false once nothing is left.
    queue.Shutdown();
    while (step()) {
    }
    if (read != replies) throw std::runtime_error(fmt::format("{} replies of {}", read, replies));
    return seconds_since(start);
}

}  // namespace

int main() {
    const char* source = std::getenv("MORVANE_SOURCE_DIR");
    const std::string peers = std::string(source ? source : ".") + "/tests/peers/";
    const std::uint16_t ws_port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess ws_peer({"node", peers + "ws-server.mjs", std::to_string(ws_port)}, ws_port);
    const std::uint16_t grpc_port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess grpc_peer({engine::testing::grpc_test_server_program(), std::to_string(grpc_port)}, grpc_port);
    if (!ws_peer.listening() || !grpc_peer.listening()) {
        std::cerr << "the peers did not start (run from the source folder or set MORVANE_SOURCE_DIR)\n";
        return 1;
    }
    asio::thread_pool pool{2};
    engine::protocol::grpc::GrpcProtocol grpc_protocol;
    const std::string url = fmt::format("ws://127.0.0.1:{}/echo", ws_port);

    // Warm both sides once, then interleave, so drift in the machine's load falls on both alike.
    run(pool, session_round_trips(url));
    run(pool, bare_round_trips(ws_port));
    double session_ws = 0, bare_ws = 0;
    for (int round = 0; round < 3; ++round) {
        // Adding a third of each round gives the mean: 1.2, 1.5 and 1.8 s add up as 0.4 + 0.5 +
        // 0.6 = 1.5 s.
        session_ws += run(pool, session_round_trips(url)) / 3;
        bare_ws += run(pool, bare_round_trips(ws_port)) / 3;
    }
    run(pool, session_replies(grpc_protocol, grpc_port));
    double session_grpc = 0, bare_grpc = 0;
    for (int round = 0; round < 3; ++round) {
        session_grpc += run(pool, session_replies(grpc_protocol, grpc_port)) / 3;
        bare_grpc += bare_replies(grpc_port) / 3;
    }
    std::cout << fmt::format("{} WebSocket round trips, session:   {:.3f} s\n", round_trips, session_ws)
              << fmt::format("{} WebSocket round trips, bare Beast: {:.3f} s\n", round_trips, bare_ws)
              << fmt::format("ratio: {:.3f}x (goal <= 1.5x)\n", session_ws / bare_ws)
              << fmt::format("{} gRPC stream replies, session:    {:.3f} s\n", replies, session_grpc)
              << fmt::format("{} gRPC stream replies, bare grpc++: {:.3f} s\n", replies, bare_grpc)
              << fmt::format("ratio: {:.3f}x (goal <= 1.5x)\n", session_grpc / bare_grpc);
    return 0;
}
