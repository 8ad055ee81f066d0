// The command layer's cost: 500 sequential send_request calls through the application's router
// in this process (argument decoding, preparation, response shaping, the body store, the thread
// hops), the same through `morvane-ipc --session` (with the JSON line each way), beside the
// engine's own send of the same request in the same run. Each case runs three times; the
// median stands for it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <morvane/engine/engine.hpp>
#include <morvane/schema/json.hpp>

#include "lib/app.hpp"
#include "lib/assets.hpp"
#include "support/fake_app.hpp"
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

template <class Call>
double median_us(Call&& call) {
    std::array<double, 3> runs{};
    for (double& run : runs) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) call();
        run = per_call_us(Clock::now() - start);
    }
    std::sort(runs.begin(), runs.end());
    return runs[1];
}

// The application as the window shell assembles it, its router called directly.
class InProcess {
public:
    InProcess() {
        auto app = morvane::desktop::App::assemble(morvane::desktop::embedded_assets());
        if (!app) throw std::runtime_error(app.error().message);
        app_ = std::move(*app);
        router_.emplace(app_->router(handle_));
    }
    ~InProcess() { app_->runtime().stop(); }

    bool call(const std::string& command, const Json& args) {
        std::promise<morvane::desktop::Reply> answer;
        auto done = answer.get_future();
        morvane::desktop::Responder responder(command, [&answer](morvane::desktop::Reply r) { answer.set_value(std::move(r)); });
        router_->route(morvane::desktop::Call{command, args, "main", std::move(responder)}, true);
        return done.get().ok;
    }

private:
    morvane::desktop::testing::FakeApp handle_;
    std::unique_ptr<morvane::desktop::App> app_;
    std::optional<morvane::desktop::IpcRouter> router_;
};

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

// `bench_send in-process` or `bench_send engine` runs that case alone, for a profiler.
int main(int argc, char** argv) {
    const std::string_view only = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    morvane::engine::testing::TestServer server;
    const std::string url = server.url("/hello");

    const Json args = {{"method", "GET"}, {"url", url}, {"query", Json::object()}, {"headers", Json::object()},
                       {"envVariables", Json::object()}, {"sendId", "bench"}};

    asio::io_context io;
    morvane::engine::Engine engine(io.get_executor());
    morvane::schema::Request request;
    request.url = url;
    const morvane::schema::Environment environment;
    const morvane::engine::SendCtx context;
    const std::vector<morvane::schema::RouteMatcher> routes;
    const morvane::engine::SendLayers layers;
    auto engine_once = [&] {
        bool ok = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto sent = co_await engine.send_with_settings(request, environment, context, routes, layers);
            ok = sent.ok();
        }, asio::detached);
        io.restart();
        io.run();
        if (!ok) throw std::runtime_error("engine send failed");
    };
    auto in_process = [&] {
        InProcess direct;
        direct.call("send_request", args);  // warm: the client and its connection
        return median_us([&] {
            if (!direct.call("send_request", args)) throw std::runtime_error("send_request failed");
        });
    };
    auto engine_alone = [&] {
        engine_once();
        return median_us(engine_once);
    };
    if (only == "engine") {
        std::cout << fmt::format("engine send_with_settings: {:.0f} us per call\n", engine_alone());
        return 0;
    }
    if (only == "in-process") {
        std::cout << fmt::format("send_request through the router in process: {:.0f} us per call\n", in_process());
        return 0;
    }
    const double engine_us = engine_alone();
    const double direct_us = in_process();

    Session session;
    const Json line = {{"cmd", "send_request"}, {"args", args}};
    session.call(line);
    const double command_us = median_us([&] {
        if (!session.call(line).contains("result")) throw std::runtime_error("send_request failed");
    });

    std::cout << fmt::format("send_request through the router in process: {:.0f} us per call\n", direct_us)
              << fmt::format("send_request through morvane-ipc --session: {:.0f} us per call\n", command_us)
              << fmt::format("engine send_with_settings:                  {:.0f} us per call\n", engine_us)
              << fmt::format("ratio in process:            {:.2f}x\n", direct_us / engine_us)
              << fmt::format("ratio through morvane-ipc:   {:.2f}x\n", command_us / engine_us);
}
