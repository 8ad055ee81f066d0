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

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::uint32_t get32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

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

std::string encode_header(const FrameHeader& header) {
    std::string out;
    out.reserve(header_size);
    out += static_cast<char>(header.version);
    out += static_cast<char>(header.type);
    out += static_cast<char>(header.flags >> 8);
    out += static_cast<char>(header.flags & 0xff);
    put32(out, header.stream_id);
    put32(out, header.length);
    return out;
}

Result<FrameHeader> decode_header(std::string_view bytes) {
    if (bytes.size() != header_size) return Error::format("yamux: a frame header is {} bytes, not {}", header_size, bytes.size());
    FrameHeader header;
    header.version = static_cast<std::uint8_t>(bytes[0]);
    if (header.version != 0) return Error::format("yamux: unsupported protocol version {}", header.version);
    const auto type = static_cast<std::uint8_t>(bytes[1]);
    if (type > 3) return Error::format("yamux: unknown frame type {}", type);
    header.type = static_cast<FrameType>(type);
    header.flags = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]));
    header.stream_id = get32(bytes, 4);
    header.length = get32(bytes, 8);
    return header;
}

void FrameReader::feed(std::string_view bytes) {
    if (position_ > 0 && position_ == buffer_.size()) {
        buffer_.clear();
        position_ = 0;
    } else if (position_ > (std::size_t{1} << 20)) {
        buffer_.erase(0, position_);
        position_ = 0;
    }
    buffer_.append(bytes);
}

Result<std::optional<Frame>> FrameReader::next() {
    const std::string_view rest = std::string_view(buffer_).substr(position_);
    if (rest.size() < header_size) return std::optional<Frame>{};
    auto header = decode_header(rest.substr(0, header_size));
    if (!header) return header.error();
    std::size_t payload = 0;
    if (header->type == FrameType::data) {
        if (header->length > max_payload_)
            return Error::format("yamux: a data frame of {} bytes is larger than the receive window", header->length);
        payload = header->length;
    }
    if (rest.size() < header_size + payload) return std::optional<Frame>{};
    Frame out{*header, std::string(rest.substr(header_size, payload))};
    position_ += header_size + payload;
    return std::optional<Frame>(std::move(out));
}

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
    std::string received;
    std::size_t read_at = 0;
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
        : strand(strand), bytes(std::move(socket)), outbox_ready(strand), reader(max_stream_window) {}

    Strand strand;
    WsByteStream bytes;
    std::map<std::uint32_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> arrived;
    std::deque<std::string> outbox;
    Signal outbox_ready;
    FrameReader reader;
    std::uint64_t granted = 0;  // the sum of every live stream's window
    bool ended = false;
    std::optional<std::string> failure;
    std::function<void()> notify;

    void send(std::string bytes_out) {
        if (ended) return;
        outbox.push_back(std::move(bytes_out));
        outbox_ready.notify();
    }

    void end(std::optional<std::string> error) {
        if (ended) return;
        ended = true;
        failure = std::move(error);
        bytes.close();
        outbox.clear();
        outbox_ready.notify();
        for (auto& [id, stream] : streams) {
            stream->readable.notify();
            stream->writable.notify();
        }
        streams.clear();
        granted = 0;
        if (notify) notify();
    }

    void forget(const std::shared_ptr<StreamCore>& stream) {
        auto it = streams.find(stream->id);
        if (it == streams.end() || it->second != stream) return;
        granted -= stream->window_size;
        streams.erase(it);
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
            if (h.length == 0) end(std::nullopt);
            else end(fmt::format("yamux: the edge ended the session (go away code {})", h.length));
            return {};
        }
        std::shared_ptr<StreamCore> stream;
        if (h.flags & flags::syn) {
            if (streams.contains(h.stream_id)) return Error::format("yamux: the edge opened stream {} twice", h.stream_id);
            if (streams.size() >= max_streams) {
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
            if (stream->read_at == stream->received.size()) {
                stream->received = std::move(f.payload);
                stream->read_at = 0;
            } else {
                stream->received.append(f.payload);
            }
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
                core->end(next.error().message);
                break;
            }
            if (!*next) break;
            if (auto done = core->on_frame(**next); !done) core->end(done.error().message);
        }
    }
}

asio::awaitable<void> write_loop(std::shared_ptr<SessionCore> core) {
    while (!core->ended) {
        if (core->outbox.empty()) {
            co_await core->outbox_ready.wait();
            continue;
        }
        std::string next = std::move(core->outbox.front());
        core->outbox.pop_front();
        auto written = co_await core->bytes.write(next);
        if (!written) core->end(written.error().message);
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
            if (s.read_at < s.received.size()) {
                const std::size_t n = std::min(buffer.size(), s.received.size() - s.read_at);
                std::memcpy(buffer.data(), s.received.data() + s.read_at, n);
                s.read_at += n;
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
            if (s.send_window == 0) {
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

bool header_value_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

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

// ---- the transport

namespace {

// The host of an absolute ws/wss URL, or why there is none.
Result<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
    if (url.empty()) return Error("the address is empty");
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return Error("the address has no scheme");
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host;
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return Error("the address has an unclosed IPv6 literal");
        host = std::string(rest.substr(1, close - 1));
    } else {
        host = std::string(rest.substr(0, rest.rfind(':')));
    }
    if (host.empty()) return Error("the address has no host");
    return std::pair{std::move(scheme), std::move(host)};
}

bool loopback(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsYamuxSession>>> WsYamuxTransport::connect(Strand strand) {
    auto parts = scheme_and_host(connect_url_);
    if (!parts) co_return Error::format("bad connect URL: {}", parts.error().message);
    const std::string authorization = "Bearer " + token_;
    if (!header_value_safe(authorization)) co_return Error("invalid tunnel token");
    const auto& [scheme, host] = *parts;
    if (scheme != "ws" && scheme != "wss")
        co_return Error::format("could not reach the tunnel edge: unsupported URL scheme \"{}\"", scheme);
    if (scheme == "ws" && !loopback(host))
        co_return Error("could not reach the tunnel edge: an unencrypted edge is accepted on loopback only");
    schema::TextMap headers;
    headers["Authorization"] = authorization;
    auto opened = co_await engine::protocol::websocket::open_binary_socket(strand, connect_url_, std::move(headers),
                                                                           extra_roots_pem_);
    if (opened.refused_status == 401) co_return Error(std::string(token_rejected));
    if (!opened.socket) co_return Error::format("could not reach the tunnel edge: {}", opened.error);
    co_return std::make_unique<WsYamuxSession>(std::move(opened.socket), strand);
}

}  // namespace morvane::desktop::tunnel::transport
