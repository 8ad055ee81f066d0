#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <morvane/engine/transport/bounded_http.hpp>

#include "support/child_peak.hpp"
#include "support/hostile_server.hpp"
#include "support/run_bounded.hpp"
#include "support/test_server.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace morvane::engine;
using morvane::engine::testing::HostileConnection;
using morvane::engine::testing::HostileServer;
using morvane::engine::testing::run_bounded;
using morvane::engine::testing::TestServer;

namespace {

std::string failure(const morvane::schema::Result<transport::Reply>& reply) {
    return reply ? "a reply of status " + std::to_string(reply->status) : reply.error().message;
}

class BoundedHttpTest : public ::testing::Test {
protected:
    std::string send(transport::Call call) {
        return failure(run_bounded(pool, client.send(std::move(call))));
    }

    // How a stream of `url` ended, its frames taken as they come.
    std::string stream_end(std::string url) {
        auto streamed = [&]() -> asio::awaitable<std::string> {
            // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
            transport::Call call{.url = url};
            auto opened = co_await client.stream(std::move(call));
            if (!opened) co_return opened.error().message;
            for (;;) {
                transport::StreamPiece piece = co_await (*opened)->next();
                if (piece.kind == transport::StreamPiece::Kind::End) co_return piece.end.message;
            }
        };
        return run_bounded(pool, streamed());
    }

    asio::thread_pool pool{1};
    transport::BoundedHttp client;
};

// A server that takes the call and then says nothing is let go by the first limit that runs out.
TEST_F(BoundedHttpTest, ASilentServerEndsTheCallAtItsLimit) {
    HostileServer silent(HostileServer::never_answers());
    struct Case {
        const char* method;
        transport::Limits limits;
        const char* expected;
    };
    const Case cases[] = {
        {"GET", {.stall = 1s}, "the server sent nothing for 1 second"},
        {"POST", {.stall = 1s}, "the server sent nothing for 1 second"},
        {"GET", {.total = 1500ms}, "no complete reply within 1.5 seconds"},
    };
    for (const Case& c : cases) {
        transport::Call call{.method = c.method, .url = silent.url("/"), .limits = c.limits};
        EXPECT_EQ(send(std::move(call)), c.expected) << c.method;
    }
}

TEST_F(BoundedHttpTest, AZeroLimitStandsForItsDefault) {
    const transport::Limits zero{0ms, 0ms, 0ms, 0ms, 0};
    EXPECT_EQ(zero.effective(), transport::Limits{});
    const transport::Limits widened{.total = 15min};
    EXPECT_EQ(widened.effective().total, 15min);
}

// The client would send the call again over a fresh connection when a reused one turns out dead.
TEST_F(BoundedHttpTest, ADroppedCallThatIsNotSafeToRepeatIsSentOnce) {
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        HostileServer dropping(HostileServer::drops_all_but_get());
        EXPECT_EQ(send({.url = dropping.url("/warm")}), "a reply of status 200");
        transport::Call call{.method = method, .url = dropping.url("/item"), .body = std::string("{}")};
        EXPECT_EQ(send(std::move(call)),
                  std::string("the connection closed before a reply came; a ") + method + " is not sent again");
        EXPECT_EQ(dropping.requests(method), 1u) << method;
    }
}

TEST_F(BoundedHttpTest, AReplyPastItsSizeIsRefusedOnceDecoded) {
    TestServer server;
    const transport::Limits small{.reply_bytes = 1 << 20};
    for (const char* path : {"/large?bytes=3000000", "/gzip-zeros?bytes=3000000", "/endless"}) {
        EXPECT_EQ(send({.url = server.url(path), .limits = small}), "the reply is larger than 1048576 bytes") << path;
    }
    EXPECT_EQ(send({.url = server.url("/large?bytes=1048576"), .limits = small}), "a reply of status 200");
}

// The default size bound holds for the memory of the process that reads: a 256 MiB reply
// (a thousandth of that on the wire) rises it by about the bound, not by the reply.
TEST_F(BoundedHttpTest, TheDefaultSizeBoundsTheReadersMemory) {
    TestServer server;
    const std::string url = server.url("/gzip-zeros?bytes=268435456");
    const auto peak = morvane::engine::testing::run_in_child(url, [&](const std::string& served) {
        asio::thread_pool child_pool(1);
        transport::BoundedHttp child_client;
        const std::string error = failure(run_bounded(child_pool, child_client.send({.url = served})));
        return error == "the reply is larger than 16777216 bytes" ? 0 : 1;
    });
    EXPECT_EQ(peak.code, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer freed memory stays quarantined, so the peak is no measure.
    EXPECT_GE(peak.rise_kib, 0);
    EXPECT_LT(peak.rise_kib, 64 * 1024);
#endif
}

// Pings keep bytes coming, so only the content-event limit ends such a stream.
TEST_F(BoundedHttpTest, AStreamOfPingsEndsAtTheEventLimit) {
    HostileServer pings(HostileServer::one_delta_then_pings("data: {\"delta\":1}\n\n", "event: ping\ndata: {}\n\n", 100));
    auto read = [&]() -> asio::awaitable<std::string> {
        transport::Call call{.url = pings.url("/"), .limits = {.event_stall = 1s}};
        auto opened = co_await client.stream(std::move(call));
        if (!opened) co_return opened.error().message;
        transport::ReplyStream& stream = **opened;
        std::size_t frames = 0;
        for (;;) {
            transport::StreamPiece piece = co_await stream.next();
            if (piece.kind == transport::StreamPiece::Kind::End)
                co_return piece.end.message + " after " + std::to_string(frames) + " frames";
            if (piece.kind != transport::StreamPiece::Kind::Frame) continue;
            if (++frames == 1) stream.content_arrived();
        }
    };
    const std::string ended = run_bounded(pool, read());
    EXPECT_TRUE(ended.starts_with("the stream sent no content for 1 second after ")) << ended;
    EXPECT_FALSE(ended.ends_with(" 1 frames")) << "pings arrived meanwhile";
}

// The client reports a header line past its limit as running out of memory.
TEST_F(BoundedHttpTest, AHeaderLinePastTheClientsLimitIsNamed) {
    TestServer server;
    const std::string url = server.url("/big-header?bytes=200000");
    const std::string expected = "a response header line is larger than 100 KiB";
    EXPECT_EQ(send({.url = url}), expected);
    EXPECT_EQ(failure(transport::send_blocking({.url = url})), expected);
    EXPECT_EQ(stream_end(url), expected);
    EXPECT_EQ(send({.url = server.url("/big-header?bytes=50000")}), "a reply of status 200");
}

// A few kilobytes that decode to hundreds of megabytes in one read overflow what the client holds
// for a stream waiting on its reader.
TEST_F(BoundedHttpTest, AStreamThatDecodesPastWhatTheClientHoldsIsNamed) {
    TestServer server;
    EXPECT_EQ(stream_end(server.url("/zstd-zeros?bytes=400000000")), "the reply is larger than 67108864 bytes once decoded");
}

TEST_F(BoundedHttpTest, ABlockingCallKeepsTheSameLimits) {
    HostileServer silent(HostileServer::never_answers());
    const auto reply = transport::send_blocking({.url = silent.url("/"), .limits = {.stall = 1s}});
    EXPECT_EQ(failure(reply), "the server sent nothing for 1 second");
}

// A task on a strand of its own (each script fetch is one) shares the multi of the executor
// beneath it; one multi per strand would pile up for as long as the client lives.
TEST_F(BoundedHttpTest, CallsFromStrandsShareTheMultiOfTheirExecutor) {
    const asio::any_io_executor executor = pool.get_executor();
    const auto multi = client.multi_for(executor);
    EXPECT_EQ(client.multi_for(asio::make_strand(executor)), multi);
    EXPECT_EQ(client.multi_for(asio::make_strand(executor)), multi);
}

}  // namespace
