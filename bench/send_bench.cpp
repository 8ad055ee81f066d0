// The command layer's cost: 500 sequential send_request calls through the application's router
// in this process (argument decoding, preparation, response shaping, the body store, the thread
// hops), the same through `morvane-ipc --session` (with the JSON line each way), beside the
// engine's own send of the same request in the same run, and two references that split the
// difference: a no-op's round trip to the runtime, and the engine's send made on the runtime from
// this thread without the command around it. The project cases send as the page
// does from an open project: with its folder (environment, auth providers, route matchers on
// disk) and its id. Every case runs in each of nine rounds, in turn; the median round stands for it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <morvane/engine/engine.hpp>
#include <morvane/schema/json.hpp>

#include "commands/auth.hpp"
#include "commands/routes.hpp"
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

    // A no-op posted to the runtime and answered back: the thread round trip every command pays.
    void round_trip() {
        std::promise<void> answer;
        auto done = answer.get_future();
        asio::post(app_->runtime().executor(), [&answer] { answer.set_value(); });
        done.get();
    }

    // The application's own engine sent to from this thread on its runtime, as a command does
    // but without the command: the round trip, the pool's threads and the engine.
    bool engine_send(const morvane::schema::Request& request) {
        std::promise<bool> answer;
        auto done = answer.get_future();
        auto* engine = app_->state().find<morvane::engine::Engine>();
        asio::co_spawn(app_->runtime().executor(), [&]() -> asio::awaitable<void> {
            // Named values, not braced temporaries: GCC 12 can destroy those of a co_await twice.
            const morvane::schema::Environment environment;
            morvane::engine::SendCtx context;
            const std::vector<morvane::schema::RouteMatcher> routes;
            const morvane::engine::SendLayers layers;
            auto sent = co_await engine->send_with_settings(request, environment, std::move(context), routes, layers);
            answer.set_value(sent.ok());
        }, asio::detached);
        return done.get();
    }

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
        std::free(reply_);
        std::fclose(to_);
        std::fclose(from_);
        waitpid(pid_, nullptr, 0);
    }

    Json call(const Json& line) {
        const std::string text = line.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), to_);
        std::fflush(to_);
        const ssize_t length = ::getline(&reply_, &reply_capacity_, from_);
        if (length <= 0) throw std::runtime_error("morvane-ipc ended the session");
        return Json::parse(std::string_view(reply_, static_cast<std::size_t>(length)));
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    char* reply_ = nullptr;
    std::size_t reply_capacity_ = 0;
};

// A project folder as a user keeps one: an environment, three auth providers, two route matchers.
class Project {
public:
    Project() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-project-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a project folder");
        dir_ = pattern;
        put("environments/dev.yaml", "name: dev\nvariables:\n  base: http://127.0.0.1\n  tenant: acme\n"
                                       "  user: alice\n  region: eu-west-1\n");
        put("auth/Gate.yaml", "name: Gate\nkind: oauth2\noauth:\n  grant: clientCredentials\n"
                                "  tokenUrl: http://127.0.0.1:1/token\n  clientId: svc\n  clientSecretRef: gate-secret\n"
                                "  scopes: [orders.read, orders.write]\nsenders:\n  - id: svc1\n    label: Service\n"
                                "  - id: svc2\n    label: Batch\n");
        put("auth/Login.yaml", "name: Login\nkind: request\nrequest:\n  name: login\n  method: POST\n"
                                 "  url: http://127.0.0.1:1/login\n  headers:\n    Content-Type: application/json\n"
                                 "  body:\n    contentType: application/json\n"
                                 "    content: '{\"user\": \"{{user}}\", \"password\": \"{{password}}\"}'\n"
                                 "extract:\n  var: token\n  from: body\n  path: $.token\nsecretRefs: [password]\n");
        put("auth/Cloud.yaml", "name: Cloud\nkind: awsSigV4\naws:\n  service: execute-api\n  region: eu-west-1\n"
                                 "  accessKeyIdRef: aws-key\n  secretAccessKeyRef: aws-secret\n");
        std::string services = "_format_version: \"3.0\"\nservices:\n";
        for (int i = 0; i < 12; ++i)
            services += fmt::format("- name: svc{0}\n  url: http://10.0.0.{0}:8080/api\n  routes:\n"
                                    "  - name: r{0}\n    paths: [/v1/svc{0}, /v2/svc{0}]\n    strip_path: true\n", i);
        put("route-matchers/edge.yaml", fmt::format("name: edge\nkind: kong\nconfig: {}\n", Json(services).dump()));
        put("route-matchers/legacy.yaml",
              "name: legacy\nkind: nginx\nconfig: \"server {\\n  listen 80;\\n  location /old/ {\\n"
              "    proxy_pass http://10.0.1.1:9000/new/;\\n  }\\n}\\n\"\n");
        // A fixture the readers leave out would measure nothing.
        if (morvane::desktop::commands::auth::load_providers(dir()).size() != 3 ||
            morvane::desktop::commands::route::load_matchers(dir()).size() != 2)
            throw std::runtime_error("the bench project's documents do not read");
        // A user's files are older than the readers' timestamp window; files this new are read
        // again on every send.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    ~Project() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir() const { return dir_.string(); }

private:
    void put(const std::string& name, const std::string& text) {
        const auto path = dir_ / ".morvane" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
};

}  // namespace

// `bench_send NAME` runs one case alone, for a profiler: engine, round-trip, engine-on-runtime,
// in-process, in-process-project, ipc or ipc-project.
int main(int argc, char** argv) {
    const std::string_view only = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    morvane::engine::testing::TestServer server;
    const std::string url = server.url("/hello");

    const Json args = {{"method", "GET"}, {"url", url}, {"query", Json::object()}, {"headers", Json::object()},
                       {"envVariables", Json::object()}, {"sendId", "bench"}};
    const Project project;
    Json project_args = args;
    project_args["workspaceDir"] = project.dir();
    project_args["projectId"] = "bench-project";
    project_args["envVariables"] = {{"base", "http://127.0.0.1"}, {"tenant", "acme"}, {"user", "alice"},
                                    {"region", "eu-west-1"}};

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
    auto engine_alone = [&] {
        engine_once();
        return median_us(engine_once);
    };
    auto in_process = [&](const Json& call_args) {
        InProcess direct;
        direct.call("send_request", call_args);  // warm: the client and its connection
        return median_us([&] {
            if (!direct.call("send_request", call_args)) throw std::runtime_error("send_request failed");
        });
    };
    auto round_trip = [&] {
        InProcess direct;
        direct.round_trip();
        return median_us([&] { direct.round_trip(); });
    };
    auto engine_on_runtime = [&] {
        InProcess direct;
        direct.engine_send(request);
        return median_us([&] {
            if (!direct.engine_send(request)) throw std::runtime_error("engine send on the runtime failed");
        });
    };
    auto through_ipc = [&](const Json& call_args) {
        Session session;
        const Json line = {{"cmd", "send_request"}, {"args", call_args}};
        session.call(line);
        return median_us([&] {
            if (!session.call(line).contains("result")) throw std::runtime_error("send_request failed");
        });
    };
    const std::pair<std::string_view, std::function<double()>> alone[] = {
        {"engine", engine_alone},
        {"round-trip", round_trip},
        {"engine-on-runtime", engine_on_runtime},
        {"in-process", [&] { return in_process(args); }},
        {"in-process-project", [&] { return in_process(project_args); }},
        {"ipc", [&] { return through_ipc(args); }},
        {"ipc-project", [&] { return through_ipc(project_args); }},
    };
    for (const auto& [name, run] : alone) {
        if (only != name) continue;
        std::cout << fmt::format("{}: {:.0f} us per call\n", name, run());
        return 0;
    }

    // The whole run: every case in each round, each round starting one case further on, so that
    // a neighbour's burst on this machine lands on all of them alike; the median round stands
    // for each case.
    InProcess direct;
    Session session;
    const Json line = {{"cmd", "send_request"}, {"args", args}};
    const Json project_line = {{"cmd", "send_request"}, {"args", project_args}};
    auto checked = [](bool ok, const char* what) {
        if (!ok) throw std::runtime_error(what);
    };
    const std::function<void()> cases[] = {
        [&] { engine_once(); },
        [&] { direct.round_trip(); },
        [&] { checked(direct.engine_send(request), "engine send on the runtime failed"); },
        [&] { checked(direct.call("send_request", args), "send_request failed"); },
        [&] { checked(direct.call("send_request", project_args), "send_request failed"); },
        [&] { checked(session.call(line).contains("result"), "send_request failed"); },
        [&] { checked(session.call(project_line).contains("result"), "send_request failed"); },
    };
    constexpr std::size_t case_count = std::size(cases);
    for (const auto& warm : cases) warm();  // the clients and their connections
    constexpr std::size_t rounds = 9;
    std::array<std::array<double, rounds>, case_count> times{};
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < case_count; ++k) {
            const std::size_t which = (round + k) % case_count;
            const auto start = Clock::now();
            for (int i = 0; i < calls; ++i) cases[which]();
            times[which][round] = per_call_us(Clock::now() - start);
        }
    }
    auto median_of = [&](std::size_t which) {
        auto runs = times[which];
        std::sort(runs.begin(), runs.end());
        return runs[rounds / 2];
    };
    const double engine_us = median_of(0);
    const double trip_us = median_of(1);
    const double runtime_us = median_of(2);
    const double direct_us = median_of(3);
    const double direct_project_us = median_of(4);
    const double command_us = median_of(5);
    const double command_project_us = median_of(6);

    std::cout << fmt::format("send_request through the router in process:            {:.0f} us per call\n", direct_us)
              << fmt::format("send_request through the router in process, project:   {:.0f} us per call\n",
                             direct_project_us)
              << fmt::format("send_request through morvane-ipc --session:            {:.0f} us per call\n", command_us)
              << fmt::format("send_request through morvane-ipc --session, project:   {:.0f} us per call\n",
                             command_project_us)
              << fmt::format("engine send_with_settings:                             {:.0f} us per call\n", engine_us)
              << fmt::format("a no-op's round trip to the runtime:                   {:.0f} us per call\n", trip_us)
              << fmt::format("engine send_with_settings on the runtime:              {:.0f} us per call\n", runtime_us)
              << fmt::format("ratio in process:                    {:.2f}x\n", direct_us / engine_us)
              << fmt::format("ratio in process, project:           {:.2f}x\n", direct_project_us / engine_us)
              << fmt::format("ratio through morvane-ipc:           {:.2f}x\n", command_us / engine_us)
              << fmt::format("ratio through morvane-ipc, project:  {:.2f}x\n", command_project_us / engine_us)
              << fmt::format("ratio in process to the engine on the runtime: {:.2f}x\n", direct_us / runtime_us);
}
