/*
 * Checks how a tool call travels from the bridge to the page and how its answer comes back. The
 * fixture runs calls on a background io thread while the test thread plays the page: it reads the
 * emitted payload, takes the id out of it and settles the call with that id, or lets it time out,
 * fail or be cancelled. The outcome returns through a future. The tests without the fixture need
 * no thread; they cover the extra wait, the clamped timeout and the choice of window.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "mcp/bridge.hpp"
#include "mcp/mod.hpp"
#include "support/fake_app.hpp"
#include "support/spawn.hpp"

namespace morvane::desktop::mcp {
namespace {

namespace asio = boost::asio;

// Records what the bridge tells the page; replies are the test's business.
struct RecordingEmitter final : CallEmitter {
    // Calls emit from the io thread while the test thread polls seen, so the vectors are touched
    // under this lock.
    std::mutex mutex;
    std::vector<Json> calls;
    std::vector<std::string> expired;
    // When set, emit fails with this text and records nothing. Set it before a call starts,
    // because the tests write it without the lock.
    std::optional<std::string> refuse;
    Result<void> emit(const Json& payload) override {
        std::lock_guard lock(mutex);
        if (refuse) return schema::Error(*refuse);
        calls.push_back(payload);
        return {};
    }
    Result<void> emit_expired(const std::string& id) override {
        std::lock_guard lock(mutex);
        expired.push_back(id);
        return {};
    }
    // Returns a copy, so the caller can index it after the lock is released while more calls
    // arrive.
    std::vector<Json> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

struct BridgeTest : ::testing::Test {
    // The declaration order matters: the thread starts running in its own initialiser, so io and
    // the work guard must exist by then. The guard keeps run() from returning while no call is
    // queued.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    Bridge bridge;
    RecordingEmitter emitter;

    ~BridgeTest() override {
        // Joining in the destructor body ends the io thread before the bridge and the emitter are
        // destroyed. Destroying a thread that is still joinable would terminate the process.
        work.reset();
        io.stop();
        thread.join();
    }

    // Returns at once with a future, which leaves the test free to reply, wait or stop the bridge
    // while the call is pending.
    std::future<Result<Json>> start_call(std::string name = "get_history", Json args = Json::object()) {
        return testing::spawn(io.get_executor(),
                              bridge.call(emitter, CallOrigin{"claude-code", "1.0", "s1"}, "tool", std::move(name), std::move(args)));
    }

    // The id of the n-th emitted call, once it is out.
    std::string id_of(std::size_t n) {
        // Polls 500 times with 2 ms between, so about a second. Running out records a failure and
        // returns an empty id instead of hanging.
        for (int i = 0; i < 500; ++i) {
            auto calls = emitter.seen();
            if (calls.size() > n) return calls[n]["id"].get<std::string>();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "no call was emitted";
        return {};
    }
};

TEST(BridgeWait, ExtraSecondsFollowThePollingSend) {
    struct Case {
        const char* args;
        std::uint64_t extra;
    };
    // The expected values fit a timeout held between 1 and 300 seconds plus 5: 0 gives 6, 30 gives
    // 35, 1000 gives 305. A missing, fractional or negative timeout gives 65, and a waitUntil that
    // is absent or not a string gives no extra time.
    const Case cases[] = {
        {R"({"waitUntil":".ok","timeoutSecs":0})", 6},   {R"({"waitUntil":".ok","timeoutSecs":30})", 35},
        {R"({"waitUntil":".ok","timeoutSecs":1000})", 305}, {R"({"waitUntil":".ok","timeoutSecs":300})", 305},
        {R"({"waitUntil":".ok","timeoutSecs":30.5})", 65}, {R"({"waitUntil":".ok","timeoutSecs":-1})", 65},
        {R"({"waitUntil":".ok"})", 65},                     {R"({"timeoutSecs":30})", 0},
        {R"({"waitUntil":true,"timeoutSecs":30})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(extra_wait_seconds("tool", "send_request", Json::parse(c.args)), c.extra) << c.args;
    // The same arguments earn nothing when either the name or the kind is a different one.
    EXPECT_EQ(extra_wait_seconds("tool", "get_run", Json::parse(R"({"waitUntil":".ok"})")), 0u);
    EXPECT_EQ(extra_wait_seconds("resource.read", "send_request", Json::parse(R"({"waitUntil":".ok"})")), 0u);
}

TEST_F(BridgeTest, TheCallPayloadCarriesTheOriginInOrder) {
    auto answer = start_call("send_request", Json::parse(R"({"endpointId":"p:e"})"));
    const auto id = id_of(0);
    const Json payload = emitter.seen()[0];
    // Comparing the serialised text checks the key order as well as the values. The doubled braces
    // are how fmt writes a single brace.
    EXPECT_EQ(payload.dump(), fmt::format(R"({{"id":"{}","client":"claude-code","clientVersion":"1.0","session":"s1","kind":"tool","name":"send_request","args":{{"endpointId":"p:e"}}}})", id));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    bridge.reply(id, Json{{"ok", true}}, std::nullopt);
    EXPECT_EQ(answer.get()->dump(), R"({"ok":true})");
}

TEST_F(BridgeTest, RepliesAreAnsweredOnceAndIndependently) {
    auto first = start_call();
    auto second = start_call();
    // Taking a for the first call relies on payloads going out in the order the calls were
    // started.
    const auto a = id_of(0), b = id_of(1);
    // An error wins over a result; neither gives null; a late or unknown id does nothing.
    bridge.reply(b, Json(1), std::string("denied by user"));
    bridge.reply(a, std::nullopt, std::nullopt);
    bridge.reply(a, Json(2), std::nullopt);
    bridge.reply("never-issued", Json(3), std::nullopt);
    // A future's get works only once, so the answer is kept for both checks.
    const auto second_answer = second.get();
    ASSERT_FALSE(second_answer);
    EXPECT_EQ(second_answer.error().message, "denied by user");
    EXPECT_TRUE(first.get()->is_null());
    EXPECT_EQ(bridge.pending(), 0u);
}

TEST_F(BridgeTest, AnUnansweredCallTimesOutAndThePageIsTold) {
    bridge.set_approval_timeout(std::chrono::milliseconds(50));
    auto answer = start_call();
    const auto id = id_of(0);
    const auto result = answer.get();
    ASSERT_FALSE(result);
    // The message counts whole seconds, so the 50 ms set above read as 0 s.
    EXPECT_EQ(result.error().message,
              "timeout: no answer within 0 s; if the call was approved it may still be running: check get_history "
              "before trying again");
    EXPECT_EQ(emitter.expired, std::vector<std::string>{id});
    bridge.reply(id, Json(1), std::nullopt);  // too late: ignored
    EXPECT_EQ(bridge.pending(), 0u);
}

TEST_F(BridgeTest, StoppingFailsEveryWaitingCall) {
    std::vector<std::future<Result<Json>>> answers;
    for (int i = 0; i < 3; ++i) answers.push_back(start_call());
    // Once the third payload is out, fail_all finds the calls waiting rather than not yet started.
    id_of(2);
    bridge.fail_all("server stopped");
    for (auto& answer : answers) EXPECT_EQ(answer.get().error().message, "server stopped");
    EXPECT_EQ(bridge.pending(), 0u);
    // Unlike a timeout or a cancelled call, a stop sends the page no expiry notice.
    EXPECT_TRUE(emitter.expired.empty());
}

TEST_F(BridgeTest, AnUnreachablePageFailsTheCallAndLeavesNothingPending) {
    emitter.refuse = "no window";
    EXPECT_EQ(start_call().get().error().message, "failed to reach the app: no window");
    EXPECT_EQ(bridge.pending(), 0u);
}

TEST_F(BridgeTest, AnAbandonedCallLeavesTheTableAndExpires) {
    asio::cancellation_signal cancel;
    auto answer = testing::spawn(io.get_executor(),
                                 bridge.call(emitter, CallOrigin{"a", std::nullopt, std::nullopt}, "tool", "get_run", Json::object()),
                                 &cancel);
    const auto id = id_of(0);
    // A cancellation signal is not thread-safe, so it is emitted on the io thread that runs the
    // call. The lambda borrows cancel, which stays alive because the test waits for the answer
    // below.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    const auto result = answer.get();
    EXPECT_FALSE(result);
    EXPECT_EQ(bridge.pending(), 0u);
    EXPECT_EQ(emitter.expired, std::vector<std::string>{id});
}

TEST(McpConfigure, TheTimeoutIsClampedToFiveSecondsAndAnHour) {
    Bridge bridge;
    EXPECT_EQ(bridge.approval_timeout(), std::chrono::milliseconds(120000));
    // 0 seconds is raised to 5000 ms and 100000 is cut to 3600000 ms, while 30 lies inside the
    // bounds and is kept.
    for (auto [secs, ms] : {std::pair<std::uint64_t, long>{0, 5000}, {100000, 3600000}, {30, 30000}}) {
        ASSERT_TRUE(mcp_configure(bridge, secs, "main"));
        EXPECT_EQ(bridge.approval_timeout(), std::chrono::milliseconds(ms));
    }
}

// With two main windows open, each page would run a call it heard; only the one that last
// configured the bridge hears it, and every window does once that one has closed.
TEST(McpConfigure, CallsGoToTheLastMainWindowToConfigureTheBridge) {
    testing::FakeApp app;
    for (const char* label : {"main", "main-2"}) {
        WindowSpec spec;
        spec.label = label;
        ASSERT_TRUE(app.create_window(spec));
    }
    Bridge bridge;
    AppEmitter emitter(app, bridge);
    ASSERT_TRUE(mcp_configure(bridge, 30, "main"));
    ASSERT_TRUE(mcp_configure(bridge, 30, "main-2"));
    ASSERT_TRUE(emitter.emit(Json::object()));
    ASSERT_TRUE(app.request_close("main-2"));
    ASSERT_TRUE(emitter.emit(Json::object()));
    // The empty target stands for every window. After main-2 closes, the event is not redirected
    // to main alone, although main had configured the bridge earlier.
    EXPECT_EQ(app.event_targets, (std::vector<std::string>{"main-2", ""}));
}

}  // namespace
}  // namespace morvane::desktop::mcp
