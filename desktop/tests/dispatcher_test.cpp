/*
 * Drives the command router with a small table of commands and checks what comes back: which
 * argument fault is reported, which thread runs the body, and that exactly one reply arrives. The
 * fixture fills the table and then starts it, so a test needs only to send a call by name through
 * `router` and read the reply. The commands leave traces in `runs`, `appended` and the channel
 * messages, which show whether a body ran and in what order. The last test builds a Responder
 * directly and needs no fixture.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/shared_state.hpp"
#include "support/harness.hpp"

namespace morvane::desktop {
namespace {

using testing::call;

struct Record {
    std::string name;
    int count = 0;
};
// Found by argument-dependent lookup, so it has to stay in the namespace of Record. A missing
// `name` throws from at(), which the router reports as a fault of the `record` argument; a missing
// `count` becomes 0.
void from_json(const Json& j, Record& r) {
    j.at("name").get_to(r.name);
    r.count = j.value("count", 0);
}

// A small table whose commands echo what they were given.
struct DispatcherTest : testing::TableRouter {
    // Counts the bodies entered in `echo` and `later`, so a zero proves that a call was turned
    // away before its command. Atomic because `later` runs on another thread.
    std::atomic<int> runs{0};
    std::thread::id test_thread = std::this_thread::get_id();
    std::vector<std::string> appended;  // by the serial command, one call at a time
    SerialQueue queue;

    void SetUp() override {
        ASSERT_TRUE(store.manage<SendRegistry>().ok());
        // The keys at the end match the lambda's parameters by position. Their order also decides
        // which fault is reported first, so swapping them changes the expected errors below.
        table.sync("echo", [this](const std::string& text, std::optional<int> times, const Record& record) {
            ++runs;
            // An absent `times` becomes a JSON null, so the array keeps three elements.
            return Json::array({text, times ? Json(*times) : Json(), record.name});
        }, key<std::string>("text"), key<std::optional<int>>("times"), key<Record>("record"));
        // A returned Error reaches the caller word for word, while the exception of the next
        // command is wrapped as "command throws failed: boom".
        table.sync("refuse", []() -> Result<int> { return Error("the command's own text"); });
        table.sync("throws", []() -> int { throw std::runtime_error("boom"); });
        table.sync("with_state", [](SendRegistry&) { return true; }, state<SendRegistry>);
        // The thread is reported inside the reply text, so a test can tell from the answer alone
        // where the body ran.
        table.async("later", [this](const std::string& text) -> asio::awaitable<Result<std::string>> {
            ++runs;
            co_return text + (std::this_thread::get_id() == test_thread ? " on the caller" : " on the runtime");
        }, key<std::string>("text"));
        table.serial("append", queue, [this](const std::string& text) {
            // The first call takes longest: a later one that overtook it would land first.
            if (appended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            appended.push_back(text);
            // Thrown after the push, so the failing call still shows its place in `appended`.
            if (text == "throw") throw std::runtime_error("boom");
            return std::this_thread::get_id() != test_thread;
        }, key<std::string>("text"));
        table.sync("stream", [](const std::string& text, Channel channel) {
            for (char c : text) channel.send({{"type", "chunk"}, {"data", std::string(1, c)}});
            return nullptr;
        }, key<std::string>("text"), on_event);
        // Comes last, so that the table is complete before a call can reach it.
        start();
    }
};

// The arguments are valid for `echo`, so the name alone can fail. The variants would pass if the
// lookup folded case, trimmed spaces or accepted a prefix.
TEST_F(DispatcherTest, MatchesNamesExactlyWithLetterCase) {
    for (const char* name : {"Echo", "ECHO", "echo ", "ech", "echo2"}) {
        auto answer = call(*router, name, {{"text", "a"}, {"record", {{"name", "r"}}}});
        EXPECT_FALSE(answer.reply.ok);
        EXPECT_EQ(answer.reply.error, fmt::format("Command {} not found", name));
    }
    EXPECT_EQ(runs, 0);
}

// Several cases hold more than one fault, which pins the order. With {"text": "a", "times": "x"}
// the missing `record` is a fault too, yet `times` is named because its key comes first. The array
// payload is treated like an object without the key.
TEST_F(DispatcherTest, DecodesArgumentsInParameterOrderAndStopsAtTheFirstFault) {
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json::object(), "invalid args `text` for command `echo`: command echo missing required key text"},
        {{{"text", 5}}, "invalid args `text` for command `echo`: type must be string, but is number"},
        {{{"text", "a"}, {"times", "x"}}, "invalid args `times` for command `echo`: type must be number, but is string"},
        {{{"text", "a"}}, "invalid args `record` for command `echo`: command echo missing required key record"},
        {{{"text", "a"}, {"record", {{"count", 1}}}}, "invalid args `record` for command `echo`: key 'name' not found"},
        {Json::array({1}), "invalid args `text` for command `echo`: command echo missing required key text"},
    };
    for (const auto& c : cases) {
        auto answer = call(*router, "echo", c.args);
        EXPECT_FALSE(answer.reply.ok) << c.args;
        EXPECT_EQ(answer.reply.error, c.error) << c.args;
    }
    EXPECT_EQ(runs, 0) << "no command runs with an argument fault";
}

TEST_F(DispatcherTest, BytesPayloadFailsTheFirstKey) {
    // Shared because a promise cannot be copied, and the callback must keep it alive until the
    // reply arrives.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto done = promise->get_future();
    router->route(Call{"echo", Bytes{1, 2}, "main", Responder("echo", [promise](Reply r) { promise->set_value(r); })},
                  true);
    EXPECT_EQ(done.get().error,
              "invalid args `text` for command `echo`: command echo expected a value for key text but the IPC call "
              "used a bytes payload");
}

TEST_F(DispatcherTest, OptionalKeysTakeNullAsAbsentAndUnknownKeysAreIgnored) {
    auto answer = call(*router, "echo", {{"text", "a"}, {"times", nullptr}, {"record", {{"name", "r"}}}, {"extra", 1}});
    ASSERT_TRUE(answer.reply.ok) << answer.reply.error;
    // The unknown `extra` leaves no trace, and the explicit null gives the same output as leaving
    // `times` out.
    EXPECT_EQ(answer.reply.value, Json::parse(R"(["a", null, "r"])"));
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeReturningAsyncOnesOnTheRuntime) {
    auto sync = call(*router, "echo", {{"text", "a"}, {"record", {{"name", "r"}}}});
    // The reply was there by the time route() returned, which is what callers of a sync command
    // may count on.
    EXPECT_TRUE(sync.answered_inline);
    auto async = call(*router, "later", {{"text", "x"}});
    ASSERT_TRUE(async.reply.ok) << async.reply.error;
    EXPECT_EQ(async.reply.value, "x on the runtime");
    // An argument fault reads the same for an async command as for a sync one.
    auto bad_async = call(*router, "later", Json::object());
    EXPECT_EQ(bad_async.reply.error, "invalid args `text` for command `later`: command later missing required key text");
}

TEST_F(DispatcherTest, SerialCommandsRunAwayFromTheCallerInTheOrderTheyCame) {
    std::vector<std::future<Reply>> replies;
    for (const char* text : {"a", "b", "throw", "c"}) {
        auto promise = std::make_shared<std::promise<Reply>>();
        replies.push_back(promise->get_future());
        // Routed directly and without waiting, so that later calls queue up behind the first while
        // it still sleeps.
        router->route(Call{"append", Json{{"text", text}}, "main", Responder("append", [promise](Reply r) {
                               promise->set_value(std::move(r));
                           })},
                      true);
    }
    // The first body sleeps for 50 ms, so a reply that is already here would mean that route() had
    // run the command itself.
    EXPECT_EQ(replies[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::vector<Json> answers;
    for (auto& reply : replies) {
        Reply r = reply.get();
        answers.push_back(r.ok ? r.value : Json(r.error));
    }
    // Each true says that the body ran off the test thread. The third call turns its exception
    // into an error reply, and the queue still goes on to "c".
    EXPECT_EQ(answers, (std::vector<Json>{true, true, "command append failed: boom", true}));
    // Read without a lock: every reply has been collected by now, so no queued call is still
    // writing.
    EXPECT_EQ(appended, (std::vector<std::string>{"a", "b", "throw", "c"}));
    EXPECT_EQ(call(*router, "append", Json::object()).reply.error,
              "invalid args `text` for command `append`: command append missing required key text");
}

TEST_F(DispatcherTest, AnswersExactlyOnceAlsoOnFailure) {
    struct Case {
        const char* command;
        Json args;
        bool ok;
        std::string error;
    } cases[] = {
        {"echo", {{"text", "a"}, {"record", {{"name", "r"}}}}, true, ""},
        {"echo", Json::object(), false, "invalid args `text` for command `echo`: command echo missing required key text"},
        {"refuse", Json::object(), false, "the command's own text"},
        {"throws", Json::object(), false, "command throws failed: boom"},
        {"later", {{"text", "x"}}, true, ""},
        {"with_state", Json::object(), true, ""},
        {"missing", Json::object(), false, "Command missing not found"},
    };
    // Kept past the loop because the number of replies to each call is read only after the runtime
    // has stopped.
    std::vector<testing::Answer> answers;
    for (const auto& c : cases) {
        answers.push_back(call(*router, c.command, c.args));
        EXPECT_EQ(answers.back().reply.ok, c.ok) << c.command;
        if (!c.ok) {
            EXPECT_EQ(answers.back().reply.error, c.error);
        }
    }
    runtime.stop();  // every task has ended: a second answer would have landed by now
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].answers->load(), 1) << cases[i].command;
}

TEST_F(DispatcherTest, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    auto answer = call(*router, "stream", {{"text", "abc"}});
    EXPECT_EQ(answer.reply.value, nullptr);
    // Checked as soon as the answer is in, so a message that came after it would be missing from
    // the count.
    ASSERT_EQ(app.channel_messages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(app.channel_messages[i]["data"], std::string(1, "abc"[i]));
}

TEST_F(DispatcherTest, ApplicationCommandsFromAnotherOriginAreRefused) {
    // The final false marks the call as coming from another origin. The arguments are valid, so
    // the refusal can only come from that, and `runs` shows that the body was not entered.
    auto answer = call(*router, "echo", {{"text", "a"}, {"record", {{"name", "r"}}}}, "main", false);
    EXPECT_EQ(answer.reply.error, "Command echo not allowed by ACL");
    EXPECT_EQ(runs, 0);
}

// The inner block ends the Responder's life without an answer. Its destructor then has to send an
// error, or the caller would wait forever.
TEST(Responder, AnUnansweredCallIsAnsweredWhenDropped) {
    std::vector<Reply> replies;
    { Responder r("lost", [&](Reply reply) { replies.push_back(reply); }); }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, "command lost ended without an answer");
}

}  // namespace
}  // namespace morvane::desktop
