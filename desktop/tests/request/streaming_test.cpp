/*
 * Sends requests to a local test server and checks what reaches the page during a reply and what
 * the caller gets at the end. A test puts a fake page behind a channel and routes a command whose
 * arguments name that channel. Two things come back: messages, which the page records under its
 * mutex, and one reply, which resolves a future. A test that must act in mid-stream polls the page
 * before it touches the future; the others wait for the reply and then read what was recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/page_backlog.hpp"
#include "lib/page_channel.hpp"
#include "support/harness.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

using engine::testing::TestServer;

Json stream_args(const std::string& url) {
    return Json{{"method", "get"}, {"url", url}, {"query", Json::object()}, {"headers", Json::object()},
                {"envVariables", Json::object()}};
}

// The page's side of one call's channel. It takes every message, or only the first
// `closes_after` ones: then its window closes and delivering fails.
struct Page {
    std::mutex mutex;
    std::vector<Json> seen;
    // Empty means no limit. With 3, the fourth message finds seen.size() at 3 and is refused
    // without being recorded.
    std::optional<std::size_t> closes_after;

    bool take(const Json& message) {
        std::lock_guard lock(mutex);
        if (closes_after && seen.size() >= *closes_after) return false;
        seen.push_back(message);
        return true;
    }
    // Returns a copy, so a caller can loop over it while new messages come in. The mutex is not
    // recursive: types, data and wait_for go through here and must not hold it themselves.
    std::vector<Json> messages() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& m : messages()) out.push_back(m["type"]);
        return out;
    }
    std::string data() {
        std::string out;
        for (const auto& m : messages())
            if (m["type"] == "chunk") out += m["data"].get<std::string>();
        return out;
    }
    // Waits a generous while for the stream to have sent `count` messages.
    bool wait_for(std::size_t count) {
        // Up to 1000 naps of 10 ms, so roughly ten seconds before it gives up. The count is read
        // again afterwards, because the loop ends both on success and when time runs out.
        for (int i = 0; i < 1000 && messages().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return messages().size() >= count;
    }
};

struct StreamingSendTest : ::testing::Test {
    TestServer server;
    testing::TestApp app;

    // The callback holds its own shared_ptr, so the page outlives a test that returns early on a
    // failed ASSERT while the channel still exists.
    static std::shared_ptr<PageChannel> channel_to(const std::shared_ptr<Page>& page) {
        return std::make_shared<PageChannel>(
            1, [page](std::uint64_t, std::uint64_t, const Json& message) { return page->take(message); },
            [](std::uint64_t, std::uint64_t) {});
    }

    // Starts the command with `page` on its channel; the reply comes when the call ends.
    std::future<Reply> start(Json args, const std::shared_ptr<Page>& page) { return start_on(std::move(args), channel_to(page)); }

    // Returns without waiting for the answer, so the promise sits in a shared_ptr owned by the
    // responder's callback. The call may be answered only once: a second set_value would throw.
    std::future<Reply> start_on(Json args, std::shared_ptr<PageChannel> channel,
                                std::string command = "send_request_streaming") {
        // The id is read here because the channel is moved into the call below.
        args[std::string(channel_key)] = channel->id();
        auto answered = std::make_shared<std::promise<Reply>>();
        auto reply = answered->get_future();
        Responder responder(command, [answered](Reply r) { answered->set_value(std::move(r)); });
        app.router->route(Call{command, std::move(args), "main", std::move(responder), std::move(channel)}, true);
        return reply;
    }

    // The plain send with `page` on its channel.
    std::future<Reply> start_plain(Json args, const std::shared_ptr<Page>& page) {
        return start_on(std::move(args), channel_to(page), "send_request");
    }

    // Blocks until the call is answered, so it suits streams that end without the test's help; a
    // test that cancels needs start_on.
    Reply stream(Json args, const std::shared_ptr<Page>& page) { return start(std::move(args), page).get(); }
};

// A page that runs nothing it is handed until the sender asks how far behind it is and finds it
// past the backlog; then it runs all of it. The most it ever had waiting is kept.
struct SlowPage {
    std::mutex mutex;
    std::size_t waiting = 0;
    std::size_t most_waiting = 0;
    std::size_t caught_up = 0;
    std::size_t bytes = 0;

    bool take(const Json& message) {
        std::lock_guard lock(mutex);
        most_waiting = std::max(most_waiting, ++waiting);
        if (message["type"] == "chunk") bytes += message["data"].get<std::string>().size();
        return true;
    }
    // Answers with the count as it stood. At page_backlog or below nothing changes; at
    // page_backlog + 1 that number is returned once, the counter drops to 0 and counting starts
    // again.
    std::size_t unread() {
        std::lock_guard lock(mutex);
        if (waiting <= page_backlog) return waiting;
        ++caught_up;
        return std::exchange(waiting, 0);
    }
};

// A server faster than the page is held back by its transport: what the page has waiting stays
// within the backlog, and the whole body still arrives.
TEST_F(StreamingSendTest, AFloodingServerWaitsForAPageThatFallsBehind) {
    // The body must make more chunks than page_backlog, or the page would never be found behind.
    // 16 << 20 is 16,777,216 bytes, which at 16 KiB each makes 1024 chunks.
    constexpr std::size_t body_bytes = 16 << 20;  // at most 16 KiB a frame: over a thousand chunks
    auto page = std::make_shared<SlowPage>();
    auto reply = start_on(stream_args(server.url(fmt::format("/large?bytes={}&chunked=1", body_bytes))),
                          std::make_shared<PageChannel>(
                              1, [page](std::uint64_t, std::uint64_t, const Json& message) { return page->take(message); },
                              [](std::uint64_t, std::uint64_t) {}, [page] { return page->unread(); }));

    const Reply answer = reply.get();
    ASSERT_TRUE(answer.ok) << answer.error;
    std::lock_guard lock(page->mutex);
    EXPECT_EQ(page->bytes, body_bytes);
    // Shows that the page did fall behind; without this the limit below could hold simply because
    // the backlog was never passed.
    EXPECT_GT(page->caught_up, 0u);
    // unread does not count exactly page_backlog as behind, so one more chunk can follow, and done
    // can come on top of it.
    EXPECT_LE(page->most_waiting, page_backlog + 2) << "the chunk after the last wait, and done";
}

TEST_F(StreamingSendTest, AStreamGoesToThePageAsItArrivesAndEndsWithDone) {
    auto page = std::make_shared<Page>();
    auto reply = stream(stream_args(server.url("/events?count=3&delay_ms=50")), page);

    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, nullptr);
    auto messages = page->messages();
    // Open, at least one chunk, and done. The number of chunks is not fixed, as events may arrive
    // joined, so the body is compared as a whole.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front().dump(),
              R"({"type":"open","status":200,"headers":{"content-type":"text/event-stream","transfer-encoding":"chunked"}})");
    EXPECT_EQ(page->data(), "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
    const Json& done = messages.back();
    EXPECT_EQ(done["type"], "done");
    EXPECT_TRUE(done["duration_ms"].is_number_unsigned()) << done;
    EXPECT_EQ(done.size(), 2u) << done;
}

// The plain send takes a channel too: a reply typed as an event stream then streams, though the
// request asks for none, past the send's timeout until it is stopped.
TEST_F(StreamingSendTest, CancelSendMidStreamEndsItWithCancelledAndNull) {
    // The second case waits for open and 15 chunks. At one event a chunk and 20 ms between events
    // that takes at least 280 ms, past the 150 ms timeout, so the wait succeeds only if the
    // timeout does not end the stream.
    const struct {
        const char* command;
        Json settings;
        std::size_t messages;
    } cases[] = {
        {"send_request_streaming", nullptr, 3},
        {"send_request", {{"timeoutMs", 150}}, 16},
    };
    // Both cases use the fixture's one server, so the expected total grows: 1 after the first
    // cancel, 2 after the second.
    std::size_t abandoned = 0;
    for (const auto& c : cases) {
        auto page = std::make_shared<Page>();
        Json args = stream_args(server.url("/events?delay_ms=20"));
        args["sendId"] = "tab";
        args["settings"] = c.settings;
        auto pending = start_on(args, channel_to(page), c.command);
        ASSERT_TRUE(page->wait_for(c.messages)) << c.command << ": open and some events";
        EXPECT_EQ(app("cancel_send", {{"sendId", "tab"}}).reply.value, true) << c.command;

        auto reply = pending.get();
        ASSERT_TRUE(reply.ok) << c.command << ": " << reply.error;
        EXPECT_EQ(reply.value, nullptr) << c.command;
        auto types = page->types();
        EXPECT_EQ(types.front(), "open") << c.command;
        EXPECT_EQ(page->messages().front()["headers"]["content-type"], "text/event-stream") << c.command;
        // Whatever lies between open and the closing message is a chunk: of 5 messages, 3.
        EXPECT_EQ(std::count(types.begin(), types.end(), "chunk"), static_cast<long>(types.size()) - 2) << c.command;
        EXPECT_TRUE(page->data().starts_with("data: event 0\n\ndata: event 1\n\n")) << c.command;
        EXPECT_EQ(page->messages().back(), (Json{{"type", "cancelled"}})) << c.command;
        EXPECT_EQ(app("cancel_send", {{"sendId", "tab"}}).reply.value, false) << c.command << ": the entry is gone";
        EXPECT_TRUE(server.wait_for_abandoned_streams(++abandoned)) << c.command << ": the connection was closed";
    }
}

TEST_F(StreamingSendTest, AClosedPageChannelCancelsTheStream) {
    auto page = std::make_shared<Page>();
    page->closes_after = 3;
    auto reply = stream(stream_args(server.url("/events?delay_ms=20")), page);

    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, nullptr);
    // No cancelled message appears here, as a closed page takes nothing more.
    EXPECT_EQ(page->types(), (std::vector<std::string>{"open", "chunk", "chunk"}));
    EXPECT_TRUE(server.wait_for_abandoned_streams(1)) << "no one reads it, so it does not run on";
}

TEST_F(StreamingSendTest, FailuresSendAnErrorAndRejectWithTheSameText) {
    Json method = stream_args(server.url("/hello"));
    // An unsupported method fails in preparation: the reply carries the error, with the method in
    // capitals, and the page gets no message at all.
    method["method"] = "propfind";
    struct Case {
        const char* name;
        Json args;
        std::vector<std::string> types;
        const char* error_start;
    };
    const Case cases[] = {
        {"refused", stream_args(TestServer::closed_origin() + "/"), {"error"}, "HTTP request failed: "},
        {"cut midway", stream_args(server.url("/frames?hex=6F6E65&cut=1")), {"open", "chunk", "error"}, "HTTP request failed: "},
        {"preparation", method, {}, "unsupported method: PROPFIND"},
    };
    for (const auto& c : cases) {
        auto page = std::make_shared<Page>();
        auto reply = stream(c.args, page);
        ASSERT_FALSE(reply.ok) << c.name;
        EXPECT_TRUE(reply.error.starts_with(c.error_start)) << c.name << ": " << reply.error;
        EXPECT_EQ(page->types(), c.types) << c.name;
        // back() on an empty list is undefined, and the preparation case leaves the page with
        // none.
        if (!c.types.empty()) {
            EXPECT_EQ(page->messages().back(), (Json{{"type", "error"}, {"message", reply.error}})) << c.name;
        }
    }
}

// Any other reply, and any failure, is the answer the send gives without a channel, which stays silent.
TEST_F(StreamingSendTest, APlainSendWithAChannelAnswersAnyOtherReplyWhole) {
    // The server answers after 400 ms and the send gives up after 100, so this case is a timeout.
    Json slow = stream_args(server.url("/slow?delay_ms=400"));
    slow["settings"] = {{"timeoutMs", 100}};
    const Json cases[] = {
        stream_args(server.url("/reply?header=x-kind:json&body=%7B%22a%22%3A1%7D")),
        stream_args(server.url("/redirect/1")),
        stream_args(TestServer::closed_origin() + "/"),
        slow,
    };
    for (const auto& args : cases) {
        auto page = std::make_shared<Page>();
        const Reply with = start_plain(args, page).get();
        const Reply without = app("send_request", args).reply;
        EXPECT_TRUE(page->messages().empty()) << args["url"];
        ASSERT_EQ(with.ok, without.ok) << args["url"] << ": " << with.error;
        if (!with.ok) {
            // The prefix is 21 characters long, so comparing the first 40 also covers 19
            // characters of the cause, while later details may differ between the two sends.
            const std::string_view prefix = "HTTP request failed: ";
            EXPECT_TRUE(with.error.starts_with(prefix)) << with.error;
            EXPECT_EQ(with.error.substr(0, 40), without.error.substr(0, 40)) << args["url"];
            continue;
        }
        Json a = with.value, b = without.value;
        // Timing differs from one send to the next, so it is taken out before the rest is
        // compared.
        for (Json* r : {&a, &b}) {
            r->erase("timings");
            r->erase("duration_ms");
        }
        EXPECT_EQ(a, b) << args["url"];
    }
}

}  // namespace
}  // namespace morvane::desktop
