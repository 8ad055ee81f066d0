// A session's frame writer and the binary socket.
#include "protocol/websocket/binary_socket.hpp"
#include "protocol/websocket/connection.hpp"

namespace morvane::engine::protocol::websocket::detail {

namespace {

// The reader meets the server's answering close and reports it. A server that never answers
// loses the connection after a while.
asio::awaitable<void> send_close_frame(std::shared_ptr<Connection> connection) {
    const beast::error_code failed = co_await connection->ws.next_layer().write_close_frame();
    std::weak_ptr<Connection> weak = connection;
    connection.reset();
    if (failed) co_return;
    asio::steady_timer answer(co_await asio::this_coro::executor, close_answer_limit);
    co_await answer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto alive = weak.lock()) {
        beast::error_code ignored;
        alive->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
}

asio::awaitable<void> write_frames(std::shared_ptr<Connection> connection, Frames::Receiver frames) {
    while (true) {
        std::optional<Frame> frame = co_await frames.receive();
        if (!frame) break;
        beast::error_code failed;
        if (frame->kind == Frame::Kind::Close) {
            connection->close_sent = true;
            // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
            auto closing = send_close_frame(std::move(connection));
            co_await std::move(closing);
            break;
        }
        connection->ws.text(frame->kind == Frame::Kind::Text);
        std::tie(failed, std::ignore) = co_await connection->ws.async_write(asio::buffer(frame->data),
                                                                            asio::as_tuple(asio::use_awaitable));
        if (failed) break;
    }
}

class WsSession final : public DuplexSession {
public:
    WsSession(Frames::Sender sender, DuplexEvents::Backlog backlog, std::function<void()> stop)
        : sender_(std::move(sender)), backlog_(std::move(backlog)), stop_(std::move(stop)) {}
    ~WsSession() override = default;

    asio::awaitable<DuplexResult> send_text(std::string text) override {
        co_return queue({Frame::Kind::Text, std::move(text)});
    }
    asio::awaitable<DuplexResult> send_binary(std::vector<std::uint8_t> bytes) override {
        co_return queue({Frame::Kind::Binary, std::string(bytes.begin(), bytes.end())});
    }
    asio::awaitable<DuplexResult> close() override {
        backlog_.discard_when_behind(&is_message);
        if (sender_) {
            sender_->send({Frame::Kind::Close, {}});
            sender_.reset();
        }
        co_return Done{};
    }
    void stop() override {
        sender_.reset();
        backlog_.abandon();
        stop_();
    }

private:
    DuplexResult queue(Frame frame) {
        if (!sender_ || !sender_->send(std::move(frame))) return ws_error("session is closed");
        return Done{};
    }

    std::optional<Frames::Sender> sender_;
    DuplexEvents::Backlog backlog_;
    std::function<void()> stop_;
};

class WsBinarySocket final : public BinarySocket {
public:
    explicit WsBinarySocket(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ~WsBinarySocket() override { abort(); }

    asio::awaitable<schema::Result<std::optional<std::string>>> read() override {
        while (true) {
            buffer_.clear();
            auto [failed, size] = co_await connection_->ws.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
            if (failed == ws::error::closed || failed == asio::error::eof) co_return std::optional<std::string>{};
            if (failed) co_return schema::Error(failed.message());
            if (connection_->ws.got_text() || size == 0) continue;
            const auto data = buffer_.cdata();
            co_return std::optional<std::string>(std::string(static_cast<const char*>(data.data()), data.size()));
        }
    }

    asio::awaitable<schema::Result<void>> write(std::string_view message) override {
        auto [failed, written] =
            co_await connection_->ws.async_write(asio::buffer(message.data(), message.size()), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (failed) co_return schema::Error(failed.message());
        co_return schema::Result<void>{};
    }

    void abort() override {
        beast::error_code ignored;
        auto& lowest = connection_->tcp();
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
    }

    asio::awaitable<void> close() override {
        auto [failed] = co_await connection_->ws.async_close(ws::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)failed;  // the connection is over either way
    }

private:
    std::shared_ptr<Connection> connection_;
    beast::flat_buffer buffer_;
};

}  // namespace

DuplexOpened start_session(std::shared_ptr<Connection> connection, Strand strand, std::uint16_t status,
                           schema::TextMap headers, Clock::time_point start) {
    auto [event_sender, event_receiver] = make_duplex_events();
    DuplexEvents::Backlog backlog = event_receiver.backlog();
    auto [frame_sender, frame_receiver] = Frames::make();
    asio::co_spawn(strand, write_frames(connection, std::move(frame_receiver)), asio::detached);
    asio::co_spawn(strand, read_frames(connection, std::move(event_sender), status, std::move(headers), start),
                   asio::detached);
    std::weak_ptr<Connection> weak = connection;
    auto stop = [weak, strand] {
        asio::post(strand, [weak] {
            if (auto alive = weak.lock()) {
                beast::error_code ignored;
                alive->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
                alive->tcp().close();
            }
        });
    };
    DuplexOpened opened;
    opened.session = std::make_unique<WsSession>(std::move(frame_sender), std::move(backlog), std::move(stop));
    opened.events = std::move(event_receiver);
    return opened;
}

std::unique_ptr<BinarySocket> make_binary_socket(std::shared_ptr<Connection> connection) {
    return std::make_unique<WsBinarySocket>(std::move(connection));
}

}  // namespace morvane::engine::protocol::websocket::detail
