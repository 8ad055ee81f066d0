#include "tunnel/transport.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::tunnel::transport {

namespace {

std::string frame(FrameType type, std::uint16_t flags, std::uint32_t stream_id, std::uint32_t length,
                  std::string_view payload = {}) {
    std::string out = encode_header({0, type, flags, stream_id, length});
    out.append(payload);
    return out;
}

// A condition on the strand: waiters sleep until `notify`, then look again.
class Signal {
public:
    explicit Signal(const Strand& strand) : timer_(strand) {}
    asio::awaitable<void> wait() {
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace

// ---- WsByteStream

asio::awaitable<Result<std::size_t>> WsByteStream::read(std::span<char> buffer) {
    while (position_ == payload_.size()) {
        auto message = co_await socket_->read();
        if (!message) co_return Error::format("the tunnel edge connection failed: {}", message.error().message);
        if (!*message) co_return std::size_t{0};
        payload_ = std::move(**message);
        position_ = 0;
    }
    const std::size_t n = std::min(buffer.size(), payload_.size() - position_);
    std::memcpy(buffer.data(), payload_.data() + position_, n);
    position_ += n;
    co_return n;
}

asio::awaitable<Result<std::size_t>> WsByteStream::write(std::string_view bytes) {
    auto written = co_await socket_->write(bytes);
    if (!written) co_return Error::format("the tunnel edge connection failed: {}", written.error().message);
    co_return bytes.size();
}

// ---- the session

struct StreamCore {
    StreamCore(std::uint32_t id, const Strand& strand, std::uint32_t send_window)
        : id(id), send_window(send_window), readable(strand), writable(strand) {}
    std::uint32_t id;
    // Whole frames as they came; what was read of the first is dropped with it, so a stream
    // holds at most its window however slowly it is read.
    std::deque<std::string> received;
    std::size_t read_at = 0;  // into the first frame
    std::size_t unread = 0;
    std::uint32_t recv_window = initial_stream_window;  // what the edge may still send
    std::uint32_t window_size = initial_stream_window;  // the window this stream is granted
    std::uint32_t consumed = 0;                         // read since the last window update
    std::uint64_t send_window;
    bool remote_fin = false;
    bool local_fin = false;
    bool reset = false;
    Signal readable;
    Signal writable;
};

struct SessionCore : std::enable_shared_from_this<SessionCore> {
    SessionCore(std::unique_ptr<engine::protocol::websocket::BinarySocket> socket, Strand strand)
        : strand(strand), bytes(std::move(socket)), outbox_ready(strand), outbox_drained(strand),
          reader(max_stream_window), deadline(strand), stall(strand) {}

    Strand strand;
    WsByteStream bytes;
    std::map<std::uint32_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> arrived;
    std::deque<std::string> outbox;
    std::size_t outbox_bytes = 0;
    Signal outbox_ready;
    Signal outbox_drained;
    FrameReader reader;
    std::uint64_t granted = 0;  // the sum of every live stream's window
    bool going_away = false;    // the edge sent a normal go away: open streams finish, no new one
    bool drained = false;       // after that, the last stream is done: the outbox goes out, then the end
    std::optional<std::string> last_words;  // a go away still to be written before the close
    asio::steady_timer deadline;
    asio::steady_timer stall;
    std::uint64_t messages_sent = 0;
    bool ended = false;
    std::optional<std::string> failure;
    std::function<void()> notify;

    void send(std::string bytes_out) {
        if (ended) return;
        const bool was_backed_up = backed_up();
        outbox_bytes += bytes_out.size();
        outbox.push_back(std::move(bytes_out));
        outbox_ready.notify();
        // An edge that is silent as well leaves the read loop waiting on it, never on the outbox.
        if (!was_backed_up && backed_up()) watch_for_stall();
    }

    // Frames are joined into messages of at most this size.
    static constexpr std::size_t max_message = 64 * 1024;
    // Writers wait while this much is queued for a WebSocket slower than the local servers.
    static constexpr std::size_t outbox_limit = std::size_t{4} << 20;
    bool backed_up() const { return outbox_bytes > outbox_limit; }

    void end(std::optional<std::string> error) {
        if (ended) return;
        ended = true;
        failure = std::move(error);
        // With a go away to say, the write loop closes once it is out, or the deadline does.
        if (last_words) {
            deadline.expires_after(last_words_limit);
            deadline.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->bytes.close(); });
        } else {
            bytes.close();
        }
        outbox.clear();
        outbox_bytes = 0;
        outbox_ready.notify();
        outbox_drained.notify();
        for (auto& [id, stream] : streams) {
            stream->readable.notify();
            stream->writable.notify();
        }
        streams.clear();
        granted = 0;
        if (notify) notify();
    }

    // A fault of the edge's frames: the edge hears why (go away, protocol error) before the close.
    void protocol_error(std::string message) {
        if (ended) return;
        last_words = frame(FrameType::go_away, 0, 0, go_away_protocol_error);
        end(std::move(message));
    }

    // After a normal go away the session ends once its last stream is done and what they wrote
    // (their last bytes and FINs) is out, or at the deadline.
    void end_when_drained() {
        if (!going_away || !streams.empty() || drained) return;
        drained = true;
        outbox_ready.notify();
    }

    // While the outbox stays full, the edge must take some of it within each `stall_limit`.
    void watch_for_stall() {
        stall.expires_after(stall_limit);
        stall.async_wait([weak = weak_from_this(), sent = messages_sent](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->ended || !self->backed_up()) return;
            if (self->messages_sent == sent) self->end("the tunnel edge stopped reading");
            else self->watch_for_stall();
        });
    }

    std::size_t held_bytes() const {
        std::size_t held = outbox_bytes + reader.buffered();
        for (const auto& [id, stream] : streams)
            for (const std::string& chunk : stream->received) held += chunk.size();
        return held;
    }

    void forget(const std::shared_ptr<StreamCore>& stream) {
        auto it = streams.find(stream->id);
        if (it == streams.end() || it->second != stream) return;
        granted -= stream->window_size;
        streams.erase(it);
        end_when_drained();
    }

    void settle(const std::shared_ptr<StreamCore>& stream) {
        if (stream->reset || (stream->local_fin && stream->remote_fin)) forget(stream);
    }

    // Grants what was read back to the edge, growing the window while the session has room.
    void consumed(StreamCore& stream, std::size_t n) {
        stream.consumed += static_cast<std::uint32_t>(n);
        if (ended || stream.reset || stream.remote_fin || stream.consumed < stream.window_size / 2) return;
        std::uint32_t grow = 0;
        if (stream.window_size < max_stream_window && granted + stream.window_size <= session_window) {
            grow = stream.window_size;
            granted += grow;
        }
        const std::uint32_t delta = stream.consumed + grow;
        stream.window_size += grow;
        stream.recv_window += delta;
        stream.consumed = 0;
        send(frame(FrameType::window_update, 0, stream.id, delta));
    }

    Result<void> on_frame(Frame& f) {
        const FrameHeader& h = f.header;
        if (h.type == FrameType::ping) {
            if (h.flags & flags::syn) send(frame(FrameType::ping, flags::ack, 0, h.length));
            return {};
        }
        if (h.type == FrameType::go_away) {
            if (h.length != 0) {
                end(fmt::format("yamux: the edge ended the session (go away code {})", h.length));
                return {};
            }
            if (!going_away) {
                going_away = true;
                deadline.expires_after(drain_limit);
                deadline.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
                    if (auto self = weak.lock(); self && !ec) self->end(std::nullopt);
                });
            }
            end_when_drained();
            return {};
        }
        std::shared_ptr<StreamCore> stream;
        if (h.flags & flags::syn) {
            if (streams.contains(h.stream_id)) return Error::format("yamux: the edge opened stream {} twice", h.stream_id);
            if (streams.size() >= max_streams || going_away) {
                // Over the cap: refused at once, never queued.
                send(frame(FrameType::window_update, flags::rst, h.stream_id, 0));
                return {};
            }
            const std::uint64_t extra = h.type == FrameType::window_update ? h.length : 0;
            stream = std::make_shared<StreamCore>(h.stream_id, strand, initial_stream_window + extra);
            streams.emplace(h.stream_id, stream);
            granted += stream->window_size;
            arrived.push_back(stream);
            send(frame(FrameType::window_update, flags::ack, h.stream_id, 0));
            if (notify) notify();
        } else {
            auto it = streams.find(h.stream_id);
            if (it == streams.end()) return {};  // a stream already reset or closed
            stream = it->second;
            if (h.type == FrameType::window_update) {
                stream->send_window += h.length;
                stream->writable.notify();
            }
        }
        if (h.type == FrameType::data && !f.payload.empty()) {
            if (f.payload.size() > stream->recv_window)
                return Error::format("yamux: the edge overran the receive window of stream {}", h.stream_id);
            stream->recv_window -= static_cast<std::uint32_t>(f.payload.size());
            stream->unread += f.payload.size();
            stream->received.push_back(std::move(f.payload));
            stream->readable.notify();
        }
        if (h.flags & flags::rst) {
            stream->reset = true;
            stream->readable.notify();
            stream->writable.notify();
        } else if (h.flags & flags::fin) {
            stream->remote_fin = true;
            stream->readable.notify();
        }
        settle(stream);
        return {};
    }
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<SessionCore> core) {
    std::string chunk(64 * 1024, '\0');
    while (!core->ended) {
        // What the edge's frames make this side write (ping answers, window updates, refusals)
        // waits in the outbox like any write: while it is full, nothing more is read.
        if (core->backed_up()) {
            core->watch_for_stall();
            co_await core->outbox_drained.wait();
            core->stall.cancel();
            continue;
        }
        auto n = co_await core->bytes.read(chunk);
        if (core->ended) break;
        if (!n) {
            core->end(n.error().message);
            break;
        }
        if (*n == 0) {
            core->end(std::nullopt);
            break;
        }
        core->reader.feed(std::string_view(chunk.data(), *n));
        while (!core->ended) {
            auto next = core->reader.next();
            if (!next) {
                core->protocol_error(next.error().message);
                break;
            }
            if (!*next) break;
            if (auto done = core->on_frame(**next); !done) core->protocol_error(done.error().message);
        }
    }
}

asio::awaitable<void> write_loop(std::shared_ptr<SessionCore> core) {
    while (true) {
        if (core->ended) {
            if (core->last_words) {
                const std::string last = std::move(*core->last_words);
                core->last_words.reset();
                auto said = co_await core->bytes.write(last);
                (void)said;
                core->deadline.cancel();
                core->bytes.close();
            }
            break;
        }
        if (core->outbox.empty()) {
            if (core->drained) {
                // A closing handshake, not a drop: a drop can have the edge's system throw away
                // bytes the edge has not read yet.
                core->deadline.expires_after(last_words_limit);
                core->deadline.async_wait([weak = std::weak_ptr<SessionCore>(core)](const boost::system::error_code& ec) {
                    if (auto self = weak.lock(); self && !ec) self->bytes.close();
                });
                co_await core->bytes.close_normally();
                core->deadline.cancel();
                core->end(std::nullopt);
                continue;
            }
            co_await core->outbox_ready.wait();
            continue;
        }
        // Small frames (ping answers, window updates) share a message: one write each would
        // cost the edge and this side far more than their bytes.
        std::string next = std::move(core->outbox.front());
        core->outbox.pop_front();
        while (!core->outbox.empty() && next.size() + core->outbox.front().size() <= SessionCore::max_message) {
            next += core->outbox.front();
            core->outbox.pop_front();
        }
        const bool was_backed_up = core->backed_up();
        core->outbox_bytes -= next.size();
        if (was_backed_up && !core->backed_up()) {
            for (auto& [id, stream] : core->streams) stream->writable.notify();
            core->outbox_drained.notify();
        }
        auto written = co_await core->bytes.write(next);
        if (!written) core->end(written.error().message);
        ++core->messages_sent;
    }
}

class YamuxStream final : public TunnelStream {
public:
    YamuxStream(std::shared_ptr<SessionCore> core, std::shared_ptr<StreamCore> stream)
        : core_(std::move(core)), stream_(std::move(stream)) {}
    ~YamuxStream() override {
        if (!(stream_->local_fin && stream_->remote_fin)) reset();
    }

    asio::awaitable<Result<std::size_t>> read(std::span<char> buffer) override {
        StreamCore& s = *stream_;
        while (true) {
            if (s.unread > 0) {
                std::size_t n = 0;
                while (n < buffer.size() && !s.received.empty()) {
                    const std::string& first = s.received.front();
                    const std::size_t take = std::min(buffer.size() - n, first.size() - s.read_at);
                    std::memcpy(buffer.data() + n, first.data() + s.read_at, take);
                    n += take;
                    s.read_at += take;
                    if (s.read_at == first.size()) {
                        s.received.pop_front();
                        s.read_at = 0;
                    }
                }
                s.unread -= n;
                core_->consumed(s, n);
                co_return n;
            }
            if (s.reset) co_return Error("the stream was reset");
            if (s.remote_fin || core_->ended) co_return std::size_t{0};
            co_await s.readable.wait();
        }
    }

    asio::awaitable<Result<std::size_t>> write(std::string_view bytes) override {
        StreamCore& s = *stream_;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (s.reset || s.local_fin || core_->ended) co_return Error("the stream is closed");
            if (s.send_window == 0 || core_->backed_up()) {
                co_await s.writable.wait();
                continue;
            }
            const std::size_t n = std::min({bytes.size() - sent, static_cast<std::size_t>(s.send_window), max_data_frame});
            core_->send(frame(FrameType::data, 0, s.id, static_cast<std::uint32_t>(n), bytes.substr(sent, n)));
            s.send_window -= n;
            sent += n;
        }
        co_return sent;
    }

    asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }

    asio::awaitable<Result<void>> close() override {
        StreamCore& s = *stream_;
        if (s.reset || core_->ended) co_return Error("the stream is closed");
        if (!s.local_fin) {
            s.local_fin = true;
            core_->send(frame(FrameType::window_update, flags::fin, s.id, 0));
            core_->settle(stream_);
        }
        co_return Result<void>{};
    }

    void reset() override {
        StreamCore& s = *stream_;
        if (s.reset) return;
        s.reset = true;
        core_->send(frame(FrameType::window_update, flags::rst, s.id, 0));
        core_->forget(stream_);
        s.readable.notify();
        s.writable.notify();
    }

private:
    std::shared_ptr<SessionCore> core_;
    std::shared_ptr<StreamCore> stream_;
};

}  // namespace

WsYamuxSession::WsYamuxSession(std::unique_ptr<engine::protocol::websocket::BinarySocket> socket, Strand strand)
    : core_(std::make_shared<SessionCore>(std::move(socket), strand)) {
    asio::co_spawn(strand, read_loop(core_), asio::detached);
    asio::co_spawn(strand, write_loop(core_), asio::detached);
}

WsYamuxSession::~WsYamuxSession() {
    core_->notify = nullptr;
    core_->end(std::nullopt);
}

std::size_t WsYamuxSession::held_bytes() const { return core_->held_bytes(); }

std::size_t WsYamuxSession::queued_bytes() const { return core_->outbox_bytes; }

void WsYamuxSession::on_change(std::function<void()> notify) { core_->notify = std::move(notify); }

std::unique_ptr<TunnelStream> WsYamuxSession::accept() {
    while (!core_->arrived.empty()) {
        auto stream = std::move(core_->arrived.front());
        core_->arrived.pop_front();
        if (!stream->reset) return std::make_unique<YamuxStream>(core_, std::move(stream));
    }
    return nullptr;
}

bool WsYamuxSession::ended() const { return core_->ended; }

std::optional<std::string> WsYamuxSession::error() const { return core_->failure; }

}  // namespace morvane::desktop::tunnel::transport
