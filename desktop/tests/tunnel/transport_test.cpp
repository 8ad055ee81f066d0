#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/transport.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The session over an in-memory edge that opens one stream and sends as much as each window
// update allows, as a well-behaved edge does.
namespace morvane::desktop::tunnel::transport {
namespace {

struct EdgeState {
    explicit EdgeState(const asio::any_io_executor& executor) : ready(executor) {}
    std::deque<std::string> to_client;
    std::uint64_t credit = initial_stream_window;
    std::uint64_t left = 0;
    bool closed = false;
    asio::steady_timer ready;

    void send_what_credit_allows() {
        while (left > 0 && credit > 0) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>({left, credit, max_data_frame}));
            to_client.push_back(encode_header({0, FrameType::data, 0, 1, n}) + std::string(n, 'x'));
            credit -= n;
            left -= n;
        }
        ready.cancel();
    }
};

class CooperativeEdge final : public engine::protocol::websocket::BinarySocket {
public:
    explicit CooperativeEdge(std::shared_ptr<EdgeState> state) : state_(std::move(state)) {}

    asio::awaitable<Result<std::optional<std::string>>> read() override {
        while (state_->to_client.empty() && !state_->closed) {
            state_->ready.expires_at(asio::steady_timer::time_point::max());
            co_await state_->ready.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (state_->closed) co_return std::optional<std::string>();
        std::string next = std::move(state_->to_client.front());
        state_->to_client.pop_front();
        co_return std::optional<std::string>(std::move(next));
    }

    asio::awaitable<Result<void>> write(std::string_view message) override {
        for (std::size_t at = 0; at + header_size <= message.size(); at += header_size) {
            auto header = decode_header(message.substr(at, header_size));
            if (header && header->type == FrameType::window_update && header->stream_id == 1) state_->credit += header->length;
        }
        state_->send_what_credit_allows();
        co_return Result<void>{};
    }

    void abort() override {
        state_->closed = true;
        state_->ready.cancel();
    }
    asio::awaitable<void> close() override {
        abort();
        co_return;
    }

private:
    std::shared_ptr<EdgeState> state_;
};

// Runs `serve` on the strand for each stream the edge opens; the session keeps `serve` alive.
template <class Serve>
void on_each_stream(WsYamuxSession& session, const Strand& strand, Serve serve) {
    session.on_change([&session, strand, serve = std::move(serve)] {
        while (auto stream = session.accept()) asio::co_spawn(strand, serve(std::move(stream)), asio::detached);
    });
}

TEST(YamuxSession, ASlowReaderHoldsNoMoreThanItsWindow) {
    asio::io_context context;
    const Strand strand = asio::make_strand(context.get_executor());
    auto edge = std::make_shared<EdgeState>(strand);
    constexpr std::uint64_t total = std::uint64_t{48} << 20;
    edge->left = total;
    edge->to_client.push_back(encode_header({0, FrameType::window_update, flags::syn, 1, 0}));
    WsYamuxSession session(std::make_unique<CooperativeEdge>(edge), strand);
    std::uint64_t received = 0;
    std::size_t most_held = 0;
    on_each_stream(session, strand, [&](std::unique_ptr<TunnelStream> stream) -> asio::awaitable<void> {
        // Small reads with a turn for the edge between them: always behind the sender.
        char buffer[1000];
        while (received < total) {
            auto n = co_await stream->read(buffer);
            if (!n || *n == 0) break;
            received += *n;
            most_held = std::max(most_held, session.held_bytes());
            co_await asio::post(strand, asio::use_awaitable);
        }
        edge->closed = true;
        edge->ready.cancel();
    });
    context.run();
    EXPECT_EQ(received, total);
    EXPECT_LE(most_held, std::size_t{max_stream_window} + 2 * max_data_frame);
}

// An edge gone silent: it opens one stream with a wide window, then neither sends nor takes
// anything until the connection is aborted.
class SilentEdge final : public engine::protocol::websocket::BinarySocket {
public:
    explicit SilentEdge(const asio::any_io_executor& executor) : gone_(executor) {}

    asio::awaitable<Result<std::optional<std::string>>> read() override {
        if (!opened_) {
            opened_ = true;
            co_return std::optional<std::string>(encode_header({0, FrameType::window_update, flags::syn, 1, 16u << 20}));
        }
        co_await until_aborted();
        co_return std::optional<std::string>();
    }

    asio::awaitable<Result<void>> write(std::string_view) override {
        co_await until_aborted();
        co_return Error("aborted");
    }

    void abort() override {
        aborted_ = true;
        gone_.cancel();
    }
    asio::awaitable<void> close() override {
        abort();
        co_return;
    }

private:
    asio::awaitable<void> until_aborted() {
        while (!aborted_) {
            gone_.expires_at(asio::steady_timer::time_point::max());
            co_await gone_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    bool opened_ = false;
    bool aborted_ = false;
    asio::steady_timer gone_;
};

// Waits out the stall limit once (a minute).
TEST(YamuxSession, AFullOutboxTheSilentEdgeNeverTakesEndsTheSession) {
    asio::io_context context;
    const Strand strand = asio::make_strand(context.get_executor());
    WsYamuxSession session(std::make_unique<SilentEdge>(strand), strand);
    std::optional<Result<std::size_t>> written;
    on_each_stream(session, strand, [&](std::unique_ptr<TunnelStream> stream) -> asio::awaitable<void> {
        // As a local server's reply does, the bytes come once the session waits on the edge.
        co_await asio::post(strand, asio::use_awaitable);
        const std::string bytes(std::size_t{8} << 20, 'x');
        written = co_await stream->write(bytes);
    });
    // Without an end of its own the session would wait for ever; the run's limit ends the test.
    context.run_for(stall_limit + std::chrono::seconds(20));
    ASSERT_TRUE(written.has_value());
    EXPECT_FALSE(written->ok());
    EXPECT_EQ(session.error(), std::optional<std::string>("the tunnel edge stopped reading"));
}

}  // namespace
}  // namespace morvane::desktop::tunnel::transport
