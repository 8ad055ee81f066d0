// The tunnel's yamux session against a flooding edge that never reads: the input, cut into
// messages, arrives over and over while nothing written ever leaves. Whatever the frames say,
// the session holds no more than its outbox limit, one frame being read and its streams'
// windows, and ends without a fault.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "readers.hpp"
#include "tunnel/transport.hpp"

namespace morvane::fuzz::yamux_session_target {

namespace {

namespace asio = boost::asio;
namespace transport = morvane::desktop::tunnel::transport;
using morvane::schema::Error;
using morvane::schema::Result;

// Enough rounds for the answers to pings alone to pass the outbox limit several times.
constexpr std::size_t flood_bytes = std::size_t{6} << 20;
constexpr std::size_t outbox_limit = std::size_t{4} << 20;
constexpr std::size_t read_size = 64 * 1024;
// Each read is a turn of the loop, a few microseconds under the sanitizers: input cut into
// one-byte pieces would otherwise take millions of turns to carry the flood.
constexpr std::size_t max_reads = std::size_t{1} << 17;

class FloodingEdge final : public morvane::engine::protocol::websocket::BinarySocket {
public:
    FloodingEdge(const asio::any_io_executor& executor, std::vector<std::string> messages, std::size_t rounds)
        : messages_(std::move(messages)), rounds_(rounds), stuck_(executor) {}

    asio::awaitable<Result<std::optional<std::string>>> read() override {
        // One message a turn, so the harness looks at the session between them.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (closed_ || round_ >= rounds_) co_return std::optional<std::string>();
        std::string next = messages_[at_];
        if (++at_ == messages_.size()) {
            at_ = 0;
            ++round_;
        }
        co_return std::optional<std::string>(std::move(next));
    }

    asio::awaitable<Result<void>> write(std::string_view) override {
        stuck_.expires_at(asio::steady_timer::time_point::max());
        co_await stuck_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Error("the edge went away");
    }

    void abort() override {
        closed_ = true;
        stuck_.cancel();
    }

    asio::awaitable<void> close() override {
        abort();
        co_return;
    }

private:
    std::vector<std::string> messages_;
    std::size_t rounds_;
    std::size_t round_ = 0;
    std::size_t at_ = 0;
    bool closed_ = false;
    asio::steady_timer stuck_;
};

// A local reader that takes a few bytes once and then holds its stream.
asio::awaitable<void> hold(std::unique_ptr<transport::TunnelStream> stream) {
    char buffer[3];
    auto read = co_await stream->read(buffer);
    (void)read;
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

MORVANE_FUZZ_TARGET(yamux_session) {
    if (size < 2) return 0;
    // A first byte of 0: the input whole, repeated into messages of 64 KiB or more; else pieces
    // of that many bytes.
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> messages;
    std::size_t total = 0;
    if (data[0] == 0) {
        std::string message;
        while (message.size() < read_size) message += input;
        messages.push_back(std::move(message));
        total = messages.back().size();
    } else {
        for (std::size_t at = 0; at < input.size(); at += data[0]) {
            messages.emplace_back(input.substr(at, data[0]));
            total += messages.back().size();
        }
    }
    asio::io_context context;
    const transport::Strand strand = asio::make_strand(context.get_executor());
    const std::size_t rounds = std::min(flood_bytes / total + 1, std::max<std::size_t>(1, max_reads / messages.size()));
    auto edge = std::make_unique<FloodingEdge>(strand, std::move(messages), rounds);
    std::size_t accepted = 0;
    {
        auto session = std::make_unique<transport::WsYamuxSession>(std::move(edge), strand);
        transport::WsYamuxSession* seen = session.get();
        session->on_change([&] {
            while (auto stream = seen->accept()) {
                ++accepted;
                asio::co_spawn(strand, hold(std::move(stream)), asio::detached);
            }
        });
        while (context.poll_one() > 0) {
            // The outbox limit, passed by at most the answers to one read's frames.
            const std::size_t queued = outbox_limit + read_size;
            if (session->queued_bytes() > queued) __builtin_trap();
            // And a frame being read, and what each held stream may still be sent.
            const std::size_t held = queued + transport::max_stream_window + read_size +
                                     accepted * transport::initial_stream_window;
            if (session->held_bytes() > held) __builtin_trap();
        }
    }
    context.poll();
    return 0;
}

}  // namespace morvane::fuzz::yamux_session_target
