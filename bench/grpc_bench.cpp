// The engine's cost over the gRPC library: 2,000 unary calls through the engine (pool cached,
// a fresh channel per call) beside a bare generic-stub loop doing the same per call with a
// prebuilt message, and the bare loop on one reused channel, all against the grpc++ test server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <morvane/engine/engine.hpp>

#include "support/build_paths.hpp"
#include "support/engine_doubles.hpp"
#include "support/peers.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace engine_testing = morvane::engine::testing;
using Clock = std::chrono::steady_clock;

constexpr int calls = 2000;

double per_call_us(Clock::duration total) { return std::chrono::duration<double, std::micro>(total).count() / calls; }

// The channel settings that make a bare call connect as the engine's does: no proxy, a
// connection of its own. The engine's bounds on reads and memory are left out; given to this
// loop too, they moved its figure by less than run-to-run noise.
std::shared_ptr<grpc::Channel> fresh_channel(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)))
        throw std::runtime_error("the channel did not connect");
    return channel;
}

// Closing a channel takes longer than a call on it; the engine closes each one on the thread
// that made the call, after the reply has been handed back, and so does the bare loop.
class Dropper {
public:
    void drop(std::shared_ptr<grpc::Channel> channel) {
        ++pending_;
        std::thread([this, channel = std::move(channel)]() mutable {
            channel.reset();
            --pending_;
        }).detach();
    }
    ~Dropper() {
        while (pending_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    std::atomic<int> pending_ = 0;
};

void bare_call(const std::shared_ptr<grpc::Channel>& channel, const grpc::ByteBuffer& request) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    grpc::CompletionQueue queue;
    auto call = stub.PrepareUnaryCall(&context, "/morvane.test.Items/Echo", request, &queue);
    call->StartCall();
    grpc::ByteBuffer reply;
    grpc::Status status;
    call->Finish(&reply, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok) || !ok || !status.ok()) throw std::runtime_error("bare call failed");
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
}

}  // namespace

int main() {
    const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::uint16_t port = engine_testing::free_loopback_port();
    engine_testing::PeerProcess server({(bin / "grpc_test_server").string(), std::to_string(port)}, port);
    if (!server.listening()) throw std::runtime_error("the gRPC test server did not start");
    const std::string address = "127.0.0.1:" + std::to_string(port);

    boost::asio::io_context io;
    morvane::engine::Engine engine(io.get_executor());
    morvane::schema::Request request;
    request.protocol = morvane::schema::Protocol::Grpc;
    request.url = address;
    morvane::schema::GrpcCall call;
    // The engine reads a .proto only inside the project, as the application sends it: the test
    // data folder stands for the project and the file is named within it.
    call.protoPath = "items.proto";
    call.service = "morvane.test.Items";
    call.method = "Echo";
    call.message = R"({"text":"bench"})";
    request.grpc = call;
    const morvane::schema::Environment environment;
    morvane::engine::SendCtx context;
    context.workspace = std::filesystem::path(engine_testing::configured_source_dir()) / "engine/tests/data/grpc";
    const std::vector<morvane::schema::RouteMatcher> routes;
    const morvane::engine::SendLayers layers;
    // Until the reply is back, not until the runtime is idle: the thread of a call closes its
    // channel after handing the reply over, as it does in the application. The guard keeps the
    // runtime from stopping whenever no call is under way.
    auto guard = boost::asio::make_work_guard(io);
    auto once = [&] {
        std::optional<morvane::engine::EngineResult<morvane::engine::protocol::EngineResponse>> sent;
        boost::asio::co_spawn(io, engine_testing::store(engine.send_with_settings(request, environment, context,
                                                                                  routes, layers), sent),
                              boost::asio::detached);
        while (!sent) io.run_one();
        if (!*sent) throw std::runtime_error("engine send failed: " + sent->error().display());
        if ((*sent)->status != 200) throw std::runtime_error(fmt::format("engine send got status {}", (*sent)->status));
    };
    once();  // compiles and caches the pool
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) once();
    const double engine_us = per_call_us(Clock::now() - start);
    guard.reset();
    io.run();

    // EchoRequest{text: "bench"}, encoded once.
    const std::string bytes = std::string("\x0a\x05", 2) + "bench";
    grpc::Slice slice(bytes);
    const grpc::ByteBuffer message(&slice, 1);
    double bare_us = 0;
    {
        Dropper dropper;
        start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            auto channel = fresh_channel(address);
            bare_call(channel, message);
            dropper.drop(std::move(channel));
        }
        bare_us = per_call_us(Clock::now() - start);
    }

    const auto reused = fresh_channel(address);
    start = Clock::now();
    for (int i = 0; i < calls; ++i) bare_call(reused, message);
    const double reused_us = per_call_us(Clock::now() - start);

    std::cout << fmt::format("engine send_with_settings, fresh channel: {:.0f} us per call\n", engine_us)
              << fmt::format("bare generic stub, fresh channel:        {:.0f} us per call\n", bare_us)
              << fmt::format("bare generic stub, one reused channel:   {:.0f} us per call\n", reused_us)
              << fmt::format("ratio engine / bare (fresh channels): {:.2f}x (goal: within 1.3x)\n", engine_us / bare_us);
}
