#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "scripting/script_support.hpp"
#include "support/child_peak.hpp"
#include "support/test_server.hpp"

using namespace morvane;
using namespace morvane::engine;
using morvane::engine::testing::ScriptFixture;
using morvane::engine::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using schema::Json;

namespace {

std::string lower_case(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

scripting::ScriptLimits fetch_limits() {
    scripting::ScriptLimits limits;
    limits.time_limit = std::chrono::milliseconds(5000);
    limits.fetch_timeout = std::chrono::milliseconds(500);
    return limits;
}

class ScriptFetch : public ::testing::Test {
protected:
    // The script sees the server's origin as `base`.
    EngineResult<scripting::HookOutcome> run(const std::string& script) {
        return f.hook("const base = " + schema::Json(server.origin()).dump() + ";\n" + script);
    }

    TestServer server;
    ScriptFixture f{fetch_limits()};
};

}  // namespace

TEST_F(ScriptFetch, FollowsRedirectsAndReportsStatusWithoutFailing) {
    auto hook = run(R"js(
        const moved = await fetch(base + "/redirect/2");
        const missing = await mrv.fetch(base + "/status/404");
        return { moved: await moved.text(), again: await moved.text(), status: missing.status, ok: missing.ok,
                 okMoved: moved.ok };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_EQ(hook->variables, (schema::TextMap{{"again", "redirected"}, {"moved", "redirected"},
                                                {"ok", "false"}, {"okMoved", "true"}, {"status", "404"}}));
}

TEST_F(ScriptFetch, RepeatedHeadersKeepTheLastAndOddBytesAreReplaced) {
    auto hook = run(R"js(
        const cookies = await fetch(base + "/two-cookies");
        const bytes = await fetch(base + "/bytes?hex=ff41");
        return { cookie: cookies.headers["set-cookie"], names: Object.keys(cookies.headers).join(","),
                 body: await bytes.text() };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_THAT(hook->variables.at("cookie"), HasSubstr("b="));
    EXPECT_EQ(hook->variables.at("body"), "\xEF\xBF\xBD" "A");
    const std::string names = hook->variables.at("names");
    EXPECT_EQ(names, [&] {
        std::string lowered = names;
        for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
        return lowered;
    }());
}

TEST_F(ScriptFetch, SendsMethodHeadersAndBodyAsGiven) {
    auto hook = run(R"js(
        const posted = await fetch(base + "/echo", { method: "POST", body: JSON.stringify({ a: 1 }),
                                                     headers: { "Content-Type": "application/json" }, timeout: 5 });
        const bare = await fetch(base + "/echo", { method: "POST", body: "x" });
        const plain = await fetch(base + "/echo");
        return { posted: await posted.text(), bare: await bare.text(), plain: await plain.text() };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_THAT(hook->variables.at("posted"), StartsWith("POST /echo\n"));
    EXPECT_THAT(hook->variables.at("posted"), HasSubstr("Content-Type: application/json\n"));
    EXPECT_THAT(hook->variables.at("posted"), ::testing::EndsWith("\n{\"a\":1}"));
    EXPECT_THAT(lower_case(hook->variables.at("bare")), Not(HasSubstr("content-type")));
    EXPECT_THAT(hook->variables.at("bare"), ::testing::EndsWith("\n\nx"));
    EXPECT_THAT(hook->variables.at("plain"), StartsWith("GET /echo\n"));
}

TEST_F(ScriptFetch, AnyMethodTokenIsSentAsWritten) {
    auto hook = run(R"js(
        const heads = {};
        for (const [method, body] of [["get"], ["PURGE"], ["delete"], ["PURGE", "x"], ["post", "y"]]) {
          const echoed = await (await fetch(base + "/echo", { method, body })).text();
          heads[method + (body ? " with body" : "")] = echoed.split("\n")[0] + " | " +
              (echoed.toLowerCase().includes("content-type") ? "typed" : "untyped") + " | " + echoed.split("\n\n")[1];
        }
        return heads;
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_EQ(hook->variables, (schema::TextMap{{"PURGE", "PURGE /echo | untyped | "},
                                                {"PURGE with body", "PURGE /echo | untyped | x"},
                                                {"delete", "delete /echo | untyped | "},
                                                {"get", "get /echo | untyped | "},
                                                {"post with body", "post /echo | untyped | y"}}));
}

TEST_F(ScriptFetch, FailuresRejectWithTheirReason) {
    auto hook = run(R"js(
        const reason = async (fn) => { try { await fn(); return "no error"; } catch (e) { return e.message; } };
        return {
          body: await reason(() => fetch(base + "/echo", { method: "POST", body: { a: 1 } })),
          header: await reason(() => fetch(base + "/echo", { headers: { n: 5 } })),
          method: await reason(() => fetch(base + "/echo", { method: "" })),
          relative: await reason(() => fetch("/api")),
          json: await reason(async () => (await fetch(base + "/hello")).json()),
          slow: await reason(() => fetch(base + "/slow?chunks=3&delay_ms=400")),
        };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_THAT(hook->variables.at("body"), StartsWith("fetch failed: bad fetch options: "));
    EXPECT_THAT(hook->variables.at("header"), StartsWith("fetch failed: bad fetch options: "));
    EXPECT_THAT(hook->variables.at("method"), StartsWith("fetch failed: bad method: "));
    EXPECT_THAT(hook->variables.at("relative"), StartsWith("fetch failed: "));
    EXPECT_THAT(hook->variables.at("json"), Not(StartsWith("no error")));
    EXPECT_THAT(hook->variables.at("slow"), StartsWith("fetch failed: "));
}

// A 150 MB reply took 1.65 GB before the sandbox refused it. The reply is now read up to the
// script's memory limit and refused past it, and one that fits is held once on its way in.
TEST(ScriptFetchMemory, AReplyIsReadToTheScriptsMemoryLimitAndHeldOnce) {
    TestServer server;
    struct Case {
        std::size_t bytes;
        std::string expected;
        long most_kib;
    };
    const Case cases[] = {
        {150'000'000, "fetch failed: the reply is larger than 67108864 bytes", 200 * 1024},
        {20'000'000, "20000000", 100 * 1024},
    };
    for (const Case& c : cases) {
        const std::string url = server.url("/large?bytes=" + std::to_string(c.bytes));
        const auto peak = engine::testing::run_in_child(url, [&](const std::string& served) {
            scripting::ScriptLimits limits;
            limits.time_limit = std::chrono::seconds(20);
            limits.fetch_timeout = std::chrono::seconds(20);
            ScriptFixture fixture(limits);
            auto hook = fixture.hook("const url = " + Json(served).dump() + R"js(;
                try { return { seen: String((await (await fetch(url)).text()).length) }; }
                catch (e) { return { seen: e.message }; })js");
            if (!hook) return 2;
            return hook->variables.at("seen") == c.expected ? 0 : 1;
        });
        EXPECT_EQ(peak.code, 0) << c.bytes;
#if !defined(__SANITIZE_ADDRESS__)
        // Under the address sanitizer freed memory stays quarantined, so the peak is no measure.
        EXPECT_GE(peak.rise_kib, 0) << c.bytes;
        EXPECT_LT(peak.rise_kib, c.most_kib) << c.bytes;
#endif
    }
}

TEST_F(ScriptFetch, ConcurrentFetchesAllComplete) {
    auto hook = run(R"js(
        const texts = await Promise.all([1, 2, 3].map(async (n) => (await fetch(base + "/redirect/" + n)).text()));
        return { all: texts.join(",") };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_EQ(hook->variables.at("all"), "redirected,redirected,redirected");
}

TEST_F(ScriptFetch, APendingFetchIsAbandonedAtTheTimeLimit) {
    scripting::ScriptLimits limits = fetch_limits();
    limits.time_limit = std::chrono::milliseconds(1000);
    limits.fetch_timeout = std::chrono::milliseconds(20'000);
    ScriptFixture short_run(limits);
    auto hook = short_run.hook("await fetch(" + schema::Json(server.silent_origin() + "/").dump() + ");");
    ASSERT_FALSE(hook);
    EXPECT_EQ(hook.error().display(), "script failed: pre-request script exceeded the 1s time limit");
}

namespace {

asio::awaitable<void> hook_into(scripting::ScriptEngine& engine, std::string name, std::string script,
                                std::mutex& mutex, std::vector<std::string>& finished) {
    auto ran = co_await engine.run_request_hook({}, "pre", std::move(script));
    (void)ran;
    std::lock_guard lock(mutex);
    finished.push_back(std::move(name));
}

}  // namespace

TEST(ScriptWaits, AQuickRunFinishesWhileFiveOthersWait) {
    TestServer server;
    asio::io_context io;
    asio::thread_pool blocking(4);  // the application's pool
    scripting::ScriptLimits limits;
    limits.time_limit = std::chrono::seconds(20);
    scripting::ScriptEngine engine(io.get_executor(), blocking.get_executor(), limits);
    auto work = asio::make_work_guard(io);
    std::thread runtime([&] { io.run(); });

    std::mutex mutex;
    std::vector<std::string> finished;
    auto done = [&] {
        std::lock_guard lock(mutex);
        return finished;
    };
    const std::string slow = Json(server.url("/slow?chunks=2&delay_ms=60000")).dump();
    std::array<asio::cancellation_signal, 5> stops;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        // Waiting for a fetch's answer, or for a promise that nothing settles.
        std::string script = i % 2 == 0 ? "await fetch(" + slow + ");" : "fetch(" + slow + "); await new Promise(() => {});";
        asio::co_spawn(io, hook_into(engine, "slow", std::move(script), mutex, finished),
                       asio::bind_cancellation_slot(stops[i].slot(), asio::detached));
    }
    // Every slow run has started its fetch, so none waits in the queue any more.
    for (int i = 0; i < 1000 && server.connections() < stops.size(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.connections(), stops.size());

    asio::co_spawn(io, hook_into(engine, "quick", "return { a: 1 };", mutex, finished), asio::detached);
    for (int i = 0; i < 1500 && done().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done(), std::vector<std::string>{"quick"});

    asio::post(io, [&] {
        for (auto& stop : stops) stop.emit(asio::cancellation_type::terminal);
    });
    for (int i = 0; i < 3000 && done().size() < 6; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done().size(), 6u);
    work.reset();
    io.stop();
    runtime.join();
}
