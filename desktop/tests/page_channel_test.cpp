/*
 * Follows a page channel from its first message to its close: messages are numbered from 0, and
 * one close comes last with the number the page took. PageSide records both callbacks as lines of
 * text, so a test can compare the whole exchange in order. The close comes when the last holder
 * lets go of the channel, which may be after the reply, so tests wait for it. Later tests cover
 * reading the channel id from a call's arguments and the automation switch on the command line.
 */
#include <gtest/gtest.h>

#include <future>

#include "lib/page_channel.hpp"
#include "lib/run.hpp"
#include "lib/shared_state.hpp"
#include "support/harness.hpp"

namespace morvane::desktop {
namespace {

// route() puts it in the arguments and channel() gives it to the PageChannel, so it is the first
// number in each recorded line.
constexpr std::uint64_t channel_number = 9;

// What the page would see of one channel: each delivery and each close, in the order they came.
// Shared with the channel's callbacks, which may still be returning on a runtime thread.
struct PageSide : std::enable_shared_from_this<PageSide> {
    // Guards seen, which the callbacks may fill from another thread.
    std::mutex mutex;
    std::vector<std::string> seen;
    std::promise<void> closed;
    // Taken from closed during initialisation, so closed has to be declared first.
    std::shared_future<void> done = closed.get_future().share();

    // The PageSide must be owned by a shared_ptr, or shared_from_this() throws. Both callbacks
    // hold it, so it lives as long as they do.
    std::shared_ptr<PageChannel> channel(bool listening = true) {
        return std::make_shared<PageChannel>(
            channel_number,
            [self = shared_from_this(), listening](std::uint64_t id, std::uint64_t index, const Json& message) {
                // Refuses the message before recording it, as a page that has gone away would.
                if (!listening) return false;
                std::lock_guard lock(self->mutex);
                self->seen.push_back(fmt::format("deliver({}, {}, {})", id, index, message.dump()));
                return true;
            },
            [self = shared_from_this()](std::uint64_t id, std::uint64_t count) {
                {
                    // The line is recorded before closed is set, or wait_closed() could return
                    // without it. The inner scope frees the mutex before the waiter wakes and asks
                    // for it.
                    std::lock_guard lock(self->mutex);
                    self->seen.push_back(fmt::format("close({}, {})", id, count));
                }
                self->closed.set_value();  // a second close would throw here
            });
    }
    // Blocks until the close arrives, so the caller must not still hold a copy of the channel. It
    // waits before locking because the close callback needs the same mutex.
    std::vector<std::string> wait_closed() {
        done.wait();
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Commands that use their channel in each way a command can.
struct PageChannelTest : testing::TableRouter {
    // Filled by "keep" before it answers, so it is set once route() returns. Holding it lets the
    // test decide when the channel closes.
    std::optional<Channel> kept;

    void SetUp() override {
        ASSERT_TRUE(store.manage<SendRegistry>().ok());
        // Sends one message per character: "ab" gives index 0 and index 1, then a close with count
        // 2.
        table.sync("stream", [](const std::string& text, Channel channel) {
            for (char c : text) channel.send(std::string(1, c));
            return nullptr;
        }, key<std::string>("text"), on_event);
        table.async("stream_later", [](const std::string& text, Channel channel) -> asio::awaitable<int> {
            for (char c : text) channel.send(std::string(1, c));
            co_return static_cast<int>(text.size());
        }, key<std::string>("text"), on_event);
        // Sends before failing, to show that a message already sent is still delivered and counted
        // when the command ends in an error.
        table.sync("refuse", [](Channel channel) -> Result<int> {
            channel.send("partial");
            return Error("the command's own text");
        }, on_event);
        table.sync("ignores", [] { return true; });
        table.sync("keep", [this](Channel channel) {
            kept = channel;
            return nullptr;
        }, on_event);
        start();
    }

    // Routes a call that carries the page's channel; answers the reply once it came.
    Reply route(PageSide& page, std::string command, Json args, bool local = true) {
        args[std::string(channel_key)] = channel_number;
        // Shared with the responder, whose set_value may still be returning on another thread when
        // this function leaves.
        auto answered = std::make_shared<std::promise<Reply>>();
        auto reply = answered->get_future();
        // Uses command before the next statement moves it away.
        Responder responder(command, [answered](Reply r) { answered->set_value(std::move(r)); });
        // The channel goes straight into the Call, so no variable here keeps it open after the
        // statement.
        router->route(Call{std::move(command), std::move(args), "main", std::move(responder), page.channel()}, local);
        return reply.get();
    }
};

TEST_F(PageChannelTest, EveryCallClosesItsChannelOnceWithTheNumberOfMessagesSent) {
    struct Case {
        const char* command;
        Json args;
        bool local;
        std::vector<std::string> seen;
    } cases[] = {
        {"stream", {{"text", "ab"}}, true,
         {R"(deliver(9, 0, "a"))", R"(deliver(9, 1, "b"))", "close(9, 2)"}},
        {"stream_later", {{"text", "xyz"}}, true,
         {R"(deliver(9, 0, "x"))", R"(deliver(9, 1, "y"))", R"(deliver(9, 2, "z"))", "close(9, 3)"}},
        {"refuse", Json::object(), true, {R"(deliver(9, 0, "partial"))", "close(9, 1)"}},
        // The call fails before its channel is decoded, or never reaches a command.
        {"stream", Json::object(), true, {"close(9, 0)"}},
        {"stream_later", Json::object(), true, {"close(9, 0)"}},
        {"missing", Json::object(), true, {"close(9, 0)"}},
        {"stream", {{"text", "ab"}}, false, {"close(9, 0)"}},
        {"plugin:store|write_all", Json::object(), true, {"close(9, 0)"}},
        // A command that takes no channel still releases the one the page made.
        {"ignores", Json::object(), true, {"close(9, 0)"}},
    };
    for (const auto& c : cases) {
        auto page = std::make_shared<PageSide>();
        // The reply is ignored because several cases fail on purpose. A new PageSide for each case
        // keeps the recorded lines apart.
        route(*page, c.command, c.args, c.local);
        EXPECT_EQ(page->wait_closed(), c.seen) << c.command << " " << c.args;
    }
}

TEST_F(PageChannelTest, AChannelKeptAfterTheAnswerClosesWhenTheLastCopyGoes) {
    auto page = std::make_shared<PageSide>();
    EXPECT_TRUE(route(*page, "keep", Json::object()).ok);
    EXPECT_TRUE(page->seen.empty()) << "the command may still send";
    ASSERT_TRUE(kept);
    Channel copy = *kept;
    EXPECT_TRUE(kept->send(1));
    // Dropping one of two copies must not close the channel. The other carries on with the same
    // numbering, so its message gets index 1.
    kept.reset();
    EXPECT_TRUE(copy.send(2));
    EXPECT_EQ(page->seen, (std::vector<std::string>{"deliver(9, 0, 1)", "deliver(9, 1, 2)"}));
    // Assigning an empty Channel releases the last copy, and that triggers the close.
    copy = Channel();
    EXPECT_EQ(page->wait_closed(), (std::vector<std::string>{"deliver(9, 0, 1)", "deliver(9, 1, 2)", "close(9, 2)"}));
}

TEST_F(PageChannelTest, MessagesThePageNoLongerTakesAreNotCounted) {
    auto page = std::make_shared<PageSide>();
    {
        // This is the only reference, so leaving the block closes the channel. The refused message
        // leaves the count at 0.
        auto channel = page->channel(false);
        EXPECT_FALSE(channel->send("lost"));
    }
    EXPECT_EQ(page->wait_closed(), std::vector<std::string>{"close(9, 0)"});
}

// Only a non-negative integer under the exact key counts. A number in a string, a fraction, a key
// in another case or an array gives no id.
TEST(ChannelId, IsTheNumberThePagePutUnderOnEvent) {
    struct Case {
        Json args;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {{{"onEvent", 7}}, 7},
        {{{"onEvent", 7}, {"text", "a"}}, 7},
        {Json::object(), std::nullopt},
        {{{"onEvent", "7"}}, std::nullopt},
        {{{"onEvent", -1}}, std::nullopt},
        {{{"onEvent", 1.5}}, std::nullopt},
        {{{"onevent", 7}}, std::nullopt},
        {Json::array({7}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(channel_id(c.args), c.id) << c.args;
}

TEST(OpenPageChannel, ACallWithoutAPageChannelAnswersTheArgumentError) {
    auto open = [](Json args) {
        // The Call is built without a channel. A missing key and a value that is not a number have
        // separate messages.
        return open_page_channel(Call{"cmd", std::move(args), "main", Responder()}, channel_key);
    };
    EXPECT_EQ(open(Json::object()).error().message, "command cmd missing required key onEvent");
    EXPECT_EQ(open({{"onEvent", "a"}}).error().message, "a channel is named by a number");
}

// The switch must match in full and may stand anywhere after the first argument. An empty argument
// list is accepted.
TEST(ReadOptions, OnlyTheAutomationSwitchAllowsAutomation) {
    struct Case {
        std::vector<const char*> args;
        bool automation;
    } cases[] = {
        {{"morvane"}, false},
        {{"morvane", "--automation"}, true},
        {{"morvane", "--profile", "x", "--automation"}, true},
        {{"--automation"}, false},  // the program's own name
        {{"morvane", "--automation=1"}, false},
        {{"morvane", "-automation"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_options(c.args).automation, c.automation) << c.args.size();
}

}  // namespace
}  // namespace morvane::desktop
