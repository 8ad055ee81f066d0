// The command layer's cost: 500 sequential send_request calls through `morvane-ipc --session`
// (argument decoding, preparation, response shaping, the body store, the JSON line each way)
// beside the engine's own send of the same request in the same run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <morvane/engine/engine.hpp>
#include <morvane/schema/json.hpp>

#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using morvane::schema::Json;

constexpr int calls = 500;

double per_call_us(Clock::duration total) {
    return std::chrono::duration<double, std::micro>(total).count() / calls;
}

// The session tool beside this program, talked to over two pipes.
class Session {
public:
    Session() {
        const auto tool = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string path = tool.string();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--session"), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + path);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Session() {
        std::fclose(to_);
        std::fclose(from_);
        waitpid(pid_, nullptr, 0);
    }

    Json call(const Json& line) {
        const std::string text = line.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), to_);
        std::fflush(to_);
        std::string reply;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) reply.push_back(static_cast<char>(c));
        return Json::parse(reply);
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

}  // namespace

int main() {
    morvane::engine::testing::TestServer server;
    const std::string url = server.url("/hello");

    Session session;
    const Json line = {{"cmd", "send_request"},
                       {"args", {{"method", "GET"}, {"url", url}, {"query", Json::object()},
                                 {"headers", Json::object()}, {"envVariables", Json::object()},
                                 {"sendId", "bench"}}}};
    session.call(line);  // warm: the client and its connection
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        if (!session.call(line).contains("result")) throw std::runtime_error("send_request failed");
    const double command_us = per_call_us(Clock::now() - start);

    asio::io_context io;
    morvane::engine::Engine engine(io.get_executor());
    morvane::schema::Request request;
    request.url = url;
    const morvane::schema::Environment environment;
    const morvane::engine::SendCtx context;
    const std::vector<morvane::schema::RouteMatcher> routes;
    const morvane::engine::SendLayers layers;
    auto once = [&] {
        bool ok = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto sent = co_await engine.send_with_settings(request, environment, context, routes, layers);
            ok = sent.ok();
        }, asio::detached);
        io.restart();
        io.run();
        if (!ok) throw std::runtime_error("engine send failed");
    };
    once();
    start = Clock::now();
    for (int i = 0; i < calls; ++i) once();
    const double engine_us = per_call_us(Clock::now() - start);

    std::cout << fmt::format("send_request through morvane-ipc --session: {:.0f} us per call\n", command_us)
              << fmt::format("engine send_with_settings:                  {:.0f} us per call\n", engine_us)
              << fmt::format("ratio: {:.2f}x\n", command_us / engine_us);
}
