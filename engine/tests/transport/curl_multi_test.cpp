#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <morvane/engine/transport/curl_multi.hpp>

#include "support/fetch.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane::engine;
using morvane::engine::testing::Fetch;
using morvane::engine::testing::TestServer;

namespace {

class CurlMultiTest : public ::testing::Test {
protected:
    // Runs the transfers to their end on one runtime thread.
    std::vector<transport::TransferEnd> perform_all(const std::vector<Fetch*>& fetches,
                                                    asio::cancellation_signal* signal = nullptr) {
        std::vector<transport::TransferEnd> ends(fetches.size());
        for (std::size_t i = 0; i < fetches.size(); ++i) {
            auto task = [this, &ends, i, easy = fetches[i]->easy]() -> asio::awaitable<void> {
                ends[i] = co_await multi.perform(easy);
            };
            if (signal) {
                asio::co_spawn(io, task, asio::bind_cancellation_slot(signal->slot(), asio::detached));
            } else {
                asio::co_spawn(io, task, asio::detached);
            }
        }
        io.run();
        io.restart();
        return ends;
    }

    transport::TransferEnd perform(Fetch& fetch, asio::cancellation_signal* signal = nullptr) {
        return perform_all({&fetch}, signal).front();
    }

    TestServer server;
    asio::io_context io;
    transport::CurlMulti multi{io.get_executor()};
};

}  // namespace

TEST_F(CurlMultiTest, PlainGetReadsStatusHeadersAndBody) {
    Fetch fetch(server.url("/hello"));
    auto end = perform(fetch);
    ASSERT_TRUE(end.ok()) << end.message;
    EXPECT_EQ(fetch.status(), 200);
    EXPECT_EQ(fetch.header("content-type"), "text/plain");
    EXPECT_EQ(fetch.body, "hello");
}

TEST_F(CurlMultiTest, TimingsArePresentAndOrdered) {
    Fetch fetch(server.url("/chunked"));
    ASSERT_TRUE(perform(fetch).ok());
    auto t = transport::read_timings(fetch.easy);
    EXPECT_EQ(t.new_connections, 1);
    EXPECT_GT(t.total_us, 0u);
    EXPECT_LE(t.name_lookup_us, t.connect_us);
    EXPECT_LE(t.connect_us, t.first_byte_us);
    EXPECT_LE(t.first_byte_us, t.total_us);
}

// Handles go back to the multi's idle ones after each send; the next send on one must not
// inherit the method, headers, credentials, proxy or cookie store of the one before.
TEST_F(CurlMultiTest, AHandleTakenAgainCarriesNothingOfItsLastTransfer) {
    auto run = [&](CURL* easy) {
        std::string body;
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        transport::TransferEnd end;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { end = co_await multi.perform(easy); }, asio::detached);
        io.run();
        io.restart();
        EXPECT_TRUE(end.ok()) << end.message;
        return body;
    };
    const std::string url = server.url("/echo");
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_slist* headers = curl_slist_append(nullptr, "X-First: leaked");
    CURL* first = nullptr;
    {
        transport::CurlMulti::Handle handle = multi.handle();
        first = handle.get();
        curl_easy_setopt(first, CURLOPT_URL, url.c_str());
        curl_easy_setopt(first, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(first, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(first, CURLOPT_USERPWD, "first:secret");
        curl_easy_setopt(first, CURLOPT_SHARE, share);
        curl_easy_setopt(first, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(first, CURLOPT_COOKIELIST, "Set-Cookie: session=first; domain=127.0.0.1; path=/");
        EXPECT_EQ(run(first).substr(0, 4), "PUT ");
        EXPECT_NE(server.seen("/echo").find("Cookie: session=first"), std::string::npos);
        curl_easy_setopt(first, CURLOPT_PROXY, server.proxy_origin().c_str());
        curl_easy_setopt(first, CURLOPT_PROXYUSERPWD, "proxyuser:proxypass");
        EXPECT_EQ(run(first), "proxied PUT " + url);
    }
    EXPECT_EQ(multi.idle_handles(), 1u);
    transport::CurlMulti::Handle again = multi.handle();
    ASSERT_EQ(again.get(), first) << "the idle handle is taken again";
    curl_easy_setopt(again.get(), CURLOPT_URL, url.c_str());
    const std::string echo = run(again.get());
    EXPECT_EQ(echo.substr(0, 4), "GET ") << echo;
    for (std::string_view leftover : {"X-First", "Authorization", "Cookie", "Proxy-Authorization", "proxied"}) {
        EXPECT_EQ(echo.find(leftover), std::string::npos) << leftover << " in:\n" << echo;
    }
    again.give_back();
    curl_slist_free_all(headers);
    curl_share_cleanup(share);
}

TEST_F(CurlMultiTest, SecondTransferReusesThePooledConnection) {
    Fetch first(server.url("/hello")), second(server.url("/hello"));
    ASSERT_TRUE(perform(first).ok());
    ASSERT_TRUE(perform(second).ok());
    const auto t = transport::read_timings(second.easy);
    EXPECT_EQ(t.new_connections, 0);
    EXPECT_EQ(t.connect_us, 0u);
    // The transfer's own instants are read all the same.
    EXPECT_GT(t.first_byte_us, 0u);
    EXPECT_LE(t.first_byte_us, t.total_us);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(CurlMultiTest, ConcurrentTransfersShareOneRuntimeThread) {
    std::vector<std::unique_ptr<Fetch>> fetches;
    std::vector<Fetch*> raw;
    for (int i = 0; i < 24; ++i) {
        fetches.push_back(std::make_unique<Fetch>(server.url("/slow?chunks=4&delay_ms=20")));
        raw.push_back(fetches.back().get());
    }
    auto ends = perform_all(raw);
    for (std::size_t i = 0; i < ends.size(); ++i) {
        ASSERT_TRUE(ends[i].ok()) << ends[i].message;
        EXPECT_EQ(fetches[i]->body, "chunk 0\nchunk 1\nchunk 2\nchunk 3\n");
    }
    // Slow answers overlap, so each needed its own connection.
    EXPECT_EQ(server.connections(), 24u);
}

// The connections a burst of overlapping transfers opened stay for the next burst, also those
// returned last, when few transfers are still running.
TEST_F(CurlMultiTest, ABurstReusesEveryConnectionTheBurstBeforeItOpened) {
    constexpr std::size_t burst = 40;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<Fetch>> fetches;
        std::vector<Fetch*> raw;
        for (std::size_t i = 0; i < burst; ++i) {
            fetches.push_back(std::make_unique<Fetch>(server.url("/slow?chunks=2&delay_ms=20")));
            raw.push_back(fetches.back().get());
        }
        for (const auto& end : perform_all(raw)) ASSERT_TRUE(end.ok()) << end.message;
        EXPECT_EQ(server.connections(), burst) << "after round " << round;
    }
}

// Answers each connection once, with nothing in the answer to say the connection ends, then
// closes it: the client pools a connection its peer has already closed.
class ClosingPeer {
public:
    ClosingPeer() : listener_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                asio::ip::tcp::socket socket(io_);
                boost::system::error_code ec;
                listener_.accept(socket, ec);
                if (ec || stopping_) return;
                ++connections_;
                std::string request;
                asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
                asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
            }
        });
    }
    ~ClosingPeer() {
        stopping_ = true;
        asio::ip::tcp::socket wake(io_);
        boost::system::error_code ec;
        wake.connect(listener_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.local_endpoint().port()) + "/"; }
    int connections() const { return connections_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The parked connection turns readable with the peer's close while another transfer keeps the
// runtime waiting; the next transfer to that peer still gets its answer over a new connection.
TEST_F(CurlMultiTest, APooledConnectionItsPeerClosedGivesWayToANewOne) {
    ClosingPeer peer;
    Fetch first(peer.url());
    ASSERT_TRUE(perform(first).ok());
    Fetch slow(server.url("/slow?chunks=3&delay_ms=30"));
    ASSERT_TRUE(perform(slow).ok());
    Fetch again(peer.url());
    auto end = perform(again);
    ASSERT_TRUE(end.ok()) << end.message;
    EXPECT_EQ(again.body, "ok");
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(CurlMultiTest, LargeAndChunkedBodiesArriveWhole) {
    Fetch large(server.url("/large?bytes=8000000")), chunked(server.url("/chunked"));
    auto ends = perform_all({&large, &chunked});
    ASSERT_TRUE(ends[0].ok()) << ends[0].message;
    ASSERT_TRUE(ends[1].ok()) << ends[1].message;
    EXPECT_TRUE(large.body == TestServer::large_body(8000000));
    EXPECT_EQ(chunked.body, "chunk 0\nchunk 1\nchunk 2\n");
}

// The whole body sits in the socket buffer at once while the client takes 1 KiB per read, so
// no new readiness ever arrives for what it leaves unread; the timeout turns a stall into a
// failure instead of a hang.
TEST_F(CurlMultiTest, BytesTheClientLeavesUnreadAreStillRead) {
    Fetch fetch(server.url("/large?bytes=65536"));
    curl_easy_setopt(fetch.easy, CURLOPT_BUFFERSIZE, 1024L);
    curl_easy_setopt(fetch.easy, CURLOPT_TIMEOUT_MS, 10000L);
    auto end = perform(fetch);
    ASSERT_TRUE(end.ok()) << end.message;
    EXPECT_TRUE(fetch.body == TestServer::large_body(65536));
}

TEST_F(CurlMultiTest, EveryContentCodingIsDecoded) {
    for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
        Fetch fetch(server.url(std::string("/encoded/") + coding));
        curl_easy_setopt(fetch.easy, CURLOPT_ACCEPT_ENCODING, "");
        auto end = perform(fetch);
        ASSERT_TRUE(end.ok()) << coding << ": " << end.message;
        EXPECT_EQ(fetch.header("content-encoding"), coding);
        EXPECT_TRUE(fetch.body == TestServer::sample_text()) << coding;
    }
}

TEST_F(CurlMultiTest, RedirectsAreLeftToTheCaller) {
    Fetch fetch(server.url("/to-other/redirect/1"));
    ASSERT_TRUE(perform(fetch).ok());
    EXPECT_EQ(fetch.status(), 302);
    EXPECT_EQ(fetch.header("location"), server.other_origin() + "/redirect/1");
}

TEST_F(CurlMultiTest, CancellationMidBodyRemovesTheHandleAtOnce) {
    Fetch fetch(server.url("/slow?chunks=1000&delay_ms=20"));
    asio::cancellation_signal signal;
    bool emitted = false;
    fetch.on_data = [&] {
        if (fetch.body.size() >= 16 && !emitted) {
            emitted = true;
            asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        }
    };
    auto end = perform(fetch, &signal);
    EXPECT_TRUE(end.cancelled);
    EXPECT_FALSE(end.ok());
    EXPECT_GE(fetch.body.size(), 16u);
    EXPECT_LT(fetch.body.size(), 1000u * 7);

    // A handle still inside the multi could not be performed again.
    curl_easy_setopt(fetch.easy, CURLOPT_URL, server.url("/hello").c_str());
    fetch.body.clear();
    auto again = perform(fetch);
    ASSERT_TRUE(again.ok()) << again.message;
    EXPECT_EQ(fetch.body, "hello");
}

TEST_F(CurlMultiTest, APeerThatNeverAnswersCanBeCancelledWithoutATimeout) {
    Fetch fetch(server.silent_origin() + "/");
    asio::cancellation_signal signal;
    asio::steady_timer trigger(io, std::chrono::milliseconds(100));
    trigger.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    auto end = perform(fetch, &signal);
    EXPECT_TRUE(end.cancelled);
}

TEST_F(CurlMultiTest, APeerThatNeverAnswersEndsAtTheTimeout) {
    Fetch fetch(server.silent_origin() + "/");
    curl_easy_setopt(fetch.easy, CURLOPT_TIMEOUT_MS, 200L);
    auto end = perform(fetch);
    EXPECT_FALSE(end.cancelled);
    EXPECT_EQ(end.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_NE(end.message.find("imed out"), std::string::npos) << end.message;
}

TEST_F(CurlMultiTest, ConnectionFailureCarriesTheClientsDescription) {
    std::string closed_port_url;
    {
        // A port that was just free and is not listening.
        TestServer probe;
        closed_port_url = probe.silent_origin();
    }
    Fetch fetch(closed_port_url + "/");
    auto end = perform(fetch);
    EXPECT_EQ(end.code, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(end.message.empty());
}

TEST_F(CurlMultiTest, PerformingAHandleTwiceAtOnceFailsTheSecond) {
    Fetch fetch(server.url("/slow?chunks=2&delay_ms=20"));
    auto ends = perform_all({&fetch, &fetch});
    EXPECT_TRUE(ends[0].ok()) << ends[0].message;
    EXPECT_EQ(ends[1].code, CURLE_FAILED_INIT);
}

TEST_F(CurlMultiTest, TransfersCompleteWhenAPoolOfThreadsRunsTheRuntime) {
    std::vector<std::unique_ptr<Fetch>> fetches;
    std::vector<transport::TransferEnd> ends(32);
    for (std::size_t i = 0; i < ends.size(); ++i) {
        fetches.push_back(std::make_unique<Fetch>(server.url(i % 2 ? "/large?bytes=200000" : "/slow?chunks=3&delay_ms=10")));
        asio::co_spawn(io, [this, &ends, i, easy = fetches[i]->easy]() -> asio::awaitable<void> {
            ends[i] = co_await multi.perform(easy);
        }, asio::detached);
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back([this] { io.run(); });
    for (auto& thread : pool) thread.join();
    for (std::size_t i = 0; i < ends.size(); ++i) {
        ASSERT_TRUE(ends[i].ok()) << ends[i].message;
        EXPECT_EQ(fetches[i]->body.size(), i % 2 ? 200000u : 24u);
    }
}

// Many transfers at once arm the client's timer and sockets in every order; each count must
// still run to its end and leave the runtime without work.
TEST_F(CurlMultiTest, AnyNumberOfConcurrentTransfersCompletes) {
    for (std::size_t count : {1u, 10u, 200u}) {
        std::vector<std::unique_ptr<Fetch>> fetches;
        std::vector<Fetch*> all;
        for (std::size_t i = 0; i < count; ++i) {
            fetches.push_back(std::make_unique<Fetch>(server.url("/hello")));
            all.push_back(fetches.back().get());
        }
        auto ends = perform_all(all);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(ends[i].ok()) << count << " transfers: " << ends[i].message;
            EXPECT_EQ(fetches[i]->body, "hello") << count << " transfers";
        }
    }
}

// The first transfer runs alone and leaves at once; the others join it and wait for the
// runtime's next turn, where one of them is cancelled before the client ever acted on it.
TEST_F(CurlMultiTest, ATransferCancelledBeforeTheClientActedOnItLeavesTheOthersRunning) {
    Fetch alone(server.url("/hello")), cancelled(server.url("/hello")), joined(server.url("/hello"));
    asio::cancellation_signal signal;
    std::vector<transport::TransferEnd> ends(3);
    auto run = [this, &ends](std::size_t i, CURL* easy) -> asio::awaitable<void> { ends[i] = co_await multi.perform(easy); };
    asio::co_spawn(io, run(0, alone.easy), asio::detached);
    asio::co_spawn(io, run(1, cancelled.easy), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    asio::co_spawn(io, run(2, joined.easy), asio::detached);
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    io.run();
    ASSERT_TRUE(ends[0].ok()) << ends[0].message;
    EXPECT_EQ(ends[0].queued_us, 0u);
    EXPECT_TRUE(ends[1].cancelled);
    ASSERT_TRUE(ends[2].ok()) << ends[2].message;
    EXPECT_EQ(alone.body, "hello");
    EXPECT_EQ(joined.body, "hello");
    EXPECT_EQ(cancelled.body, "");
}

// The later transfer's deadline comes first: had the timer kept the earlier transfer's, both
// would end by timing out at its deadline.
TEST_F(CurlMultiTest, AnEarlierDeadlineAskedForLaterStillEndsItsTransferFirst) {
    Fetch patient(server.silent_origin() + "/");
    Fetch hasty(server.silent_origin() + "/");
    curl_easy_setopt(patient.easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(hasty.easy, CURLOPT_TIMEOUT_MS, 200L);
    asio::cancellation_signal signal;
    transport::TransferEnd patient_end, hasty_end;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { patient_end = co_await multi.perform(patient.easy); },
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer later(io, std::chrono::milliseconds(50));
        co_await later.async_wait(asio::use_awaitable);
        hasty_end = co_await multi.perform(hasty.easy);
        signal.emit(asio::cancellation_type::terminal);
    }, asio::detached);
    io.run();
    EXPECT_EQ(hasty_end.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(patient_end.cancelled);
}

// The multi's one timer keeps every stream's deadline: a later one still passes after an earlier
// one woke the timer, a lifted one no longer applies, and a far one whose transfer is gone does
// not keep the runtime from running out of work.
TEST_F(CurlMultiTest, EachStreamIsAbandonedAtItsOwnDeadlineUnlessItIsLifted) {
    const auto now = std::chrono::steady_clock::now();
    const struct {
        std::string name;
        std::chrono::milliseconds after;
        bool lifted;
        bool passes;
    } cases[] = {
        {"far", std::chrono::milliseconds(60'000), false, false},
        {"early", std::chrono::milliseconds(100), false, true},
        {"late", std::chrono::milliseconds(300), false, true},
        {"lifted", std::chrono::milliseconds(100), true, false},
    };
    std::vector<std::unique_ptr<Fetch>> fetches;
    std::vector<std::unique_ptr<transport::CurlMulti::Stream>> streams;
    std::vector<std::string> ended;
    for (const auto& c : cases) {
        fetches.push_back(std::make_unique<Fetch>(server.silent_origin() + "/"));
        streams.push_back(multi.stream(fetches.back()->easy, {}, {}, now + c.after));
        if (c.lifted) {
            EXPECT_FALSE(streams.back()->lift_deadline());
        }
        asio::co_spawn(io, [&ended, &stream = *streams.back(), name = c.name]() -> asio::awaitable<void> {
            transport::StreamPiece piece = co_await stream.next();
            EXPECT_EQ(piece.kind, transport::StreamPiece::Kind::End) << name;
            EXPECT_TRUE(piece.end.cancelled) << name;
            ended.push_back(name);
        }, asio::detached);
    }
    asio::steady_timer past_both(io, std::chrono::milliseconds(500));
    past_both.async_wait([&](auto) {
        EXPECT_EQ(ended, (std::vector<std::string>{"early", "late"}));
        for (auto& stream : streams) stream->abandon();
    });
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - now, std::chrono::seconds(30)) << "a wait for the far deadline was left";
    EXPECT_EQ(ended, (std::vector<std::string>{"early", "late", "far", "lifted"}));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(streams[i]->deadline_passed(), cases[i].passes) << cases[i].name;
    }
}

// Sends resumed on whichever pool thread takes them, over one kept connection: readiness
// that comes while another thread waits on the reactor must not be lost between the check
// and the wait.
TEST_F(CurlMultiTest, SequentialTransfersHoppingBetweenPoolThreadsAllComplete) {
    constexpr int sends = 400;
    int completed = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < sends; ++i) {
            co_await asio::post(io, asio::use_awaitable);
            Fetch fetch(server.url("/hello"));
            auto end = co_await multi.perform(fetch.easy);
            if (!end.ok() || fetch.body != "hello") co_return;
            ++completed;
        }
    }, asio::detached);
    // A lost wakeup would leave the transfer waiting forever; the guard ends the run instead.
    std::atomic<bool> finished = false;
    std::thread guard([&] {
        for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) io.stop();
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back([this] { io.run(); });
    for (auto& thread : pool) thread.join();
    finished = true;
    guard.join();
    EXPECT_EQ(completed, sends);
}

// As the application runs it: the multi's sockets and timer on a thread of its own, the
// transfers started and awaited from a pool of other threads. Each awaiting coroutine must
// resume on the pool, never on the transport thread, whose stalls would hold up every transfer;
// transfers started while the transport thread is busy with others must all complete, and one
// cancelled mid-body from the pool must end at once.
TEST_F(CurlMultiTest, TransfersDrivenFromTheirOwnThreadResumeTheirAwaitersOnThePool) {
    asio::io_context transport(1);
    auto transport_work = asio::make_work_guard(transport);
    std::thread transport_thread([&] { transport.run(); });
    std::optional<transport::CurlMulti> own{transport.get_executor()};

    constexpr std::size_t count = 48;
    std::vector<std::unique_ptr<Fetch>> fetches;
    std::vector<transport::TransferEnd> ends(count);
    std::atomic<int> resumed_on_transport = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char* path = i % 3 == 0 ? "/large?bytes=300000" : i % 3 == 1 ? "/slow?chunks=3&delay_ms=5" : "/hello";
        fetches.push_back(std::make_unique<Fetch>(server.url(path)));
        asio::co_spawn(io, [&, i, easy = fetches[i]->easy]() -> asio::awaitable<void> {
            co_await asio::post(io, asio::use_awaitable);
            ends[i] = co_await own->perform(easy);
            if (std::this_thread::get_id() == transport_thread.get_id()) ++resumed_on_transport;
        }, asio::detached);
    }
    Fetch endless(server.url("/slow?chunks=1000&delay_ms=20"));
    asio::cancellation_signal signal;
    transport::TransferEnd endless_end;
    endless.on_data = [&] {
        if (endless.body.size() >= 16) asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    };
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { endless_end = co_await own->perform(endless.easy); },
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));

    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back([this] { io.run(); });
    for (auto& thread : pool) thread.join();
    own.reset();
    transport_work.reset();
    transport_thread.join();

    EXPECT_EQ(resumed_on_transport, 0);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(ends[i].ok()) << i << ": " << ends[i].message;
        EXPECT_EQ(fetches[i]->body.size(), i % 3 == 0 ? 300000u : i % 3 == 1 ? 24u : 5u) << i;
    }
    EXPECT_TRUE(endless_end.cancelled);
    EXPECT_LT(endless.body.size(), 1000u * 7);
}
