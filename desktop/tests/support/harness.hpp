#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/app.hpp"
#include "support/fake_app.hpp"

namespace morvane::desktop::testing {

struct Answer {
    Reply reply;
    bool answered_inline = false;  // before the router returned
    std::shared_ptr<std::atomic<int>> answers;  // read after the runtime stopped, to see late extras
};

// Routes one call and waits for its answer.
inline Answer call(const IpcRouter& router, std::string command, Json args = Json::object(),
                   std::string window = "main", bool local = true) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Responder responder(command, [promise, count](Reply reply) {
        if (count->fetch_add(1) != 0) return;
        // Tests read a written result as the tree the page would parse from it.
        if (reply.written.write) {
            schema::JsonWriter out;
            reply.written.write(out);
            reply = Reply::result(Json::parse(out.text()));
        }
        promise->set_value(std::move(reply));
    });
    router.route(Call{std::move(command), std::move(args), std::move(window), std::move(responder)}, local);
    Answer out;
    out.answered_inline = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    out.reply = future.get();
    out.answers = count;
    return out;
}

// A router over a small table that the test fills, with a recording handle and its own runtime.
// The test registers its commands, then calls `start`.
struct TableRouter : ::testing::Test {
    StateStore store;
    FakeApp app;
    Runtime runtime{2};
    CommandTable table;
    PluginRegistry plugins;
    std::optional<IpcRouter> router;

    void start() { router.emplace(table, plugins, PermissionTable::compiled(), DispatchEnv{store, app, runtime}); }
    void TearDown() override { runtime.stop(); }
};

// The assembled application with a recording handle.
struct TestApp {
    std::unique_ptr<App> app;
    FakeApp handle;
    std::optional<IpcRouter> router;

    // `adjust` changes the built-in context before the plugins take it (an update feed of the test's own).
    explicit TestApp(const std::function<void(AppContext&)>& adjust = {}) {
        auto assembled = App::assemble(embedded_assets(), adjust);
        if (!assembled) throw std::runtime_error(assembled.error().message);
        app = std::move(*assembled);
        router.emplace(app->router(handle));
    }
    ~TestApp() { app->runtime().stop(); }

    Answer operator()(std::string command, Json args = Json::object(), std::string window = "main") {
        return call(*router, std::move(command), std::move(args), std::move(window));
    }
};

}  // namespace morvane::desktop::testing
