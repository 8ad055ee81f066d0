// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "protocol/grpc/internal.hpp"

namespace morvane::engine::protocol::grpc {

namespace {

using Steady = std::chrono::steady_clock;

DuplexEvent status_to_duplex_error(const ::grpc::Status& status, std::uint64_t receive_limit) {
    return {DuplexEvent::Error{
        fmt::format("{}: {}", status_code_name(status.error_code()), status_message(status, receive_limit))}};
}

enum class Mode { Bidirectional, ClientStreaming, ServerStreaming };

// The request side of a call, shared by the session (which queues) and the call (which
// writes). The call holds itself open until its request side is finished, so a write the
// session starts never meets a finished call.
struct Outgoing {
    std::mutex mutex;
    std::deque<std::string> pending;  // serialised messages
    bool sender_closed = false;
    bool reading_ended = false;
    bool write_failed = false;
    bool writing = false;  // a write or the half-close is under way
    bool hold_released = false;
};

// What the session needs to cancel the call while it lasts.
struct Control {
    std::mutex mutex;
    std::condition_variable finished;
    ::grpc::ClientContext* context = nullptr;
    bool done = false;

    void cancel() {
        std::lock_guard lock(mutex);
        if (context) context->TryCancel();
    }
    bool ended() {
        std::lock_guard lock(mutex);
        return done;
    }
    // For an owner going away: the call's own threads must not report to it afterwards.
    void cancel_and_wait() {
        std::unique_lock lock(mutex);
        if (context) context->TryCancel();
        finished.wait_for(lock, std::chrono::seconds(5), [this] { return done; });
    }
};

// One streaming call on the library's callback interface; it deletes itself when the call is done.
class StreamCall final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
public:
    StreamCall(ConnectedChannel channel, PoolPtr pool, const pb::Descriptor* output, Mode mode,
               DuplexEvents::Sender events, std::shared_ptr<Outgoing> outgoing, std::shared_ptr<Control> control,
               Steady::time_point start, std::uint64_t receive_limit)
        : channel_(std::move(channel.channel)), sockets_(std::move(channel.sockets)), stub_(channel_),
          pool_(std::move(pool)), output_(output), mode_(mode), events_(std::move(events)),
          outgoing_(std::move(outgoing)), control_(std::move(control)), start_(start), receive_limit_(receive_limit) {}

    ::grpc::ClientContext& context() { return context_; }

    void begin(const std::string& path, const settings::EffectiveSettings& settings) {
        {
            std::lock_guard lock(control_->mutex);
            control_->context = &context_;
        }
        stub_.PrepareBidiStreamingCall(&context_, path, ::grpc::StubOptions(), this);
        // A quiet server is waited for: its headers may come only with its first message.
        header_watch_.emplace(context_, settings, sockets_, std::nullopt);
        AddHold();
        // Reading may pause while the session's events wait unread, so reads start from outside
        // the library's callbacks too; this hold lasts until the replies end.
        AddHold();
        StartRead(&received_);
        {
            std::unique_lock lock(outgoing_->mutex);
            outgoing_->writing = true;
            continue_writing(lock);
        }
        StartCall();
    }

    // Called with the request side's lock held and `writing` claimed.
    void continue_writing(std::unique_lock<std::mutex>& lock) {
        Outgoing& out = *outgoing_;
        if (!out.pending.empty() && !out.write_failed) {
            to_write_ = to_buffer(out.pending.front());
            out.pending.pop_front();
            lock.unlock();
            StartWrite(&to_write_);
            return;
        }
        if (out.sender_closed && !out.write_failed) {
            lock.unlock();
            StartWritesDone();
            return;
        }
        out.writing = false;
        release_if_finished(lock);
    }

    void OnWriteDone(bool ok) override {
        std::unique_lock lock(outgoing_->mutex);
        if (!ok) {
            outgoing_->write_failed = true;
            outgoing_->pending.clear();
        }
        continue_writing(lock);
    }

    void OnWritesDoneDone(bool) override {
        std::unique_lock lock(outgoing_->mutex);
        outgoing_->writing = false;
        outgoing_->write_failed = true;  // nothing more goes out
        release_if_finished(lock, true);
    }

    void OnReadInitialMetadataDone(bool ok) override {
        header_watch_->headers_arrived();
        if (ok && mode_ != Mode::ClientStreaming) open();
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            {
                std::unique_lock lock(outgoing_->mutex);
                outgoing_->reading_ended = true;
                release_if_finished(lock);
            }
            RemoveHold();
            return;
        }
        header_watch_->message_arrived();
        std::unique_ptr<pb::Message> message = pool_->new_message(output_);
        if (!message->ParseFromString(to_bytes(received_))) {
            decode_failure_ = ::grpc::Status(::grpc::StatusCode::INTERNAL,
                                             fmt::format("the reply does not decode as {}", output_->full_name()));
            context_.TryCancel();
        } else if (mode_ == Mode::ClientStreaming) {
            if (!reply_) reply_ = std::move(message);
        } else if (!decode_failure_) {
            open();
            auto rendered = render_message(*message);
            events_.send({DuplexEvent::Message{DuplexEvent::Text{rendered ? std::move(rendered).value() : ""}}});
        }
        received_.Clear();
        // HTTP/2 flow control holds the server back while the events wait unread.
        // What arrives while the reads wait is no flood: the count starts again with the next read.
        events_.when_room([this] {
            header_watch_->message_arrived();
            StartRead(&received_);
        });
    }

    void OnDone(const ::grpc::Status& done) override {
        header_watch_->stand_down();
        const ::grpc::Status status = header_watch_->late() ? header_watch_->late_status()
                                      : decode_failure_     ? *decode_failure_
                                                            : done;
        {
            std::lock_guard lock(outgoing_->mutex);
            outgoing_->reading_ended = true;
        }
        if (mode_ == Mode::ClientStreaming) {
            if (status.ok() && !reply_) {
                events_.send(status_to_duplex_error(
                    ::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing response message."), receive_limit_));
            } else if (!status.ok()) {
                events_.send(status_to_duplex_error(status, receive_limit_));
            } else {
                schema::TextMap headers = metadata_to_map(context_.GetServerInitialMetadata());
                for (auto& [name, value] : metadata_to_map(context_.GetServerTrailingMetadata())) headers[name] = value;
                auto rendered = render_message(**reply_);
                events_.send({DuplexEvent::Open{200, std::move(headers)}});
                events_.send({DuplexEvent::Message{DuplexEvent::Text{rendered ? std::move(rendered).value() : ""}}});
                events_.send({DuplexEvent::Closed{std::nullopt, std::nullopt, elapsed_ms(start_)}});
            }
        } else if (!status.ok()) {
            events_.send(status_to_duplex_error(status, receive_limit_));
        } else {
            open();
            events_.send({DuplexEvent::Closed{std::nullopt, std::nullopt, elapsed_ms(start_)}});
        }
        events_.reset();
        {
            std::lock_guard lock(control_->mutex);
            control_->context = nullptr;
            control_->done = true;
        }
        control_->finished.notify_all();
        // The channel and context go on a thread of their own: releasing them from inside the
        // library's own callback can free what the callback still uses.
        std::thread([this] { delete this; }).detach();
    }

private:
    // The library may run the initial metadata's reaction and the first read's at once, on two
    // threads: whichever comes second waits until Open is sent, so no reply goes before it.
    void open() {
        std::lock_guard lock(open_mutex_);
        if (opened_) return;
        opened_ = true;
        events_.send({DuplexEvent::Open{200, metadata_to_map(context_.GetServerInitialMetadata())}});
    }

    // The hold goes once nothing more will be written: the half-close went out, or the call's
    // replies ended with no write under way.
    void release_if_finished(std::unique_lock<std::mutex>& lock, bool half_closed = false) {
        Outgoing& out = *outgoing_;
        if (out.hold_released || out.writing || !(half_closed || out.reading_ended)) return;
        out.hold_released = true;
        lock.unlock();
        RemoveHold();
    }

    std::shared_ptr<::grpc::Channel> channel_;
    std::vector<SocketRef> sockets_;  // the channel's connection
    ::grpc::GenericStub stub_;
    ::grpc::ClientContext context_;
    std::optional<HeaderWatch> header_watch_;  // after the context: it goes first
    PoolPtr pool_;
    const pb::Descriptor* output_;
    Mode mode_;
    DuplexEvents::Sender events_;
    std::shared_ptr<Outgoing> outgoing_;
    std::shared_ptr<Control> control_;
    Steady::time_point start_;
    std::uint64_t receive_limit_;
    ::grpc::ByteBuffer received_;
    ::grpc::ByteBuffer to_write_;
    std::mutex open_mutex_;
    bool opened_ = false;  // under open_mutex_
    std::optional<::grpc::Status> decode_failure_;
    std::optional<std::unique_ptr<pb::Message>> reply_;
};

// How long a closed session's server may go on after the half-close before its call is cancelled.
constexpr std::chrono::seconds close_grace{2};

boost::asio::awaitable<void> cancel_after_grace(std::shared_ptr<Control> control) {
    boost::asio::steady_timer grace(co_await boost::asio::this_coro::executor, close_grace);
    co_await grace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    control->cancel();
}

class GrpcStreamSession final : public DuplexSession {
public:
    GrpcStreamSession(PoolPtr pool, const pb::Descriptor* input, std::shared_ptr<Outgoing> outgoing,
                      std::shared_ptr<Control> control, DuplexEvents::Backlog backlog)
        : pool_(std::move(pool)), input_(input), outgoing_(std::move(outgoing)), control_(std::move(control)),
          backlog_(std::move(backlog)) {}

    boost::asio::awaitable<DuplexResult> send_text(std::string text) override { co_return queue(text); }

    boost::asio::awaitable<DuplexResult> send_binary(std::vector<std::uint8_t>) override {
        co_return EngineError(EngineError::NotImplemented{"binary frames not supported by this protocol"});
    }

    boost::asio::awaitable<DuplexResult> close_send() override {
        half_close();
        co_return Done{};
    }

    // Half-closes, so a client stream's reply and a bidirectional stream's last replies still
    // come; a server still streaming after the grace period is cancelled.
    boost::asio::awaitable<DuplexResult> close() override {
        backlog_.discard_when_behind(&is_message);
        half_close();
        if (!control_->ended()) {
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor, cancel_after_grace(control_),
                                  boost::asio::detached);
        }
        co_return Done{};
    }

    void stop() override {
        half_close();
        backlog_.abandon();
        control_->cancel_and_wait();
    }

private:
    DuplexResult queue(const std::string& text) {
        auto message = parse_dynamic_message(*pool_, input_, text);
        if (!message) return std::move(message).error();
        std::unique_lock lock(outgoing_->mutex);
        if (outgoing_->sender_closed) return grpc_error("no further messages can be sent for this call");
        if (outgoing_->reading_ended || outgoing_->write_failed || outgoing_->hold_released) {
            return grpc_error("stream is closed");
        }
        outgoing_->pending.push_back(message.value()->SerializeAsString());
        start_writing(lock);
        return Done{};
    }

    void half_close() {
        std::unique_lock lock(outgoing_->mutex);
        if (outgoing_->sender_closed) return;
        outgoing_->sender_closed = true;
        if (!outgoing_->hold_released) start_writing(lock);
    }

    void start_writing(std::unique_lock<std::mutex>& lock) {
        if (outgoing_->writing || outgoing_->hold_released || !call_) return;
        outgoing_->writing = true;
        call_->continue_writing(lock);
    }

public:
    StreamCall* call_ = nullptr;  // valid while the call holds itself open; see Outgoing

private:
    PoolPtr pool_;
    const pb::Descriptor* input_;
    std::shared_ptr<Outgoing> outgoing_;
    std::shared_ptr<Control> control_;
    DuplexEvents::Backlog backlog_;
};

}  // namespace

boost::asio::awaitable<EngineResult<DuplexOpened>> GrpcProtocol::open_stream_with(schema::Request request,
                                                                                   HandlerContext context) {
    const Steady::time_point start = Steady::now();
    if (!request.grpc) co_return grpc_error("request is missing gRPC call details");
    const schema::GrpcCall block = *request.grpc;
    auto pool = co_await pool_for_call(block, request.url, request.headers, context);
    if (!pool) co_return std::move(pool).error();
    const pb::ServiceDescriptor* service = pool.value()->pool->FindServiceByName(block.service);
    if (!service) co_return grpc_error(fmt::format("service not found in proto: {}", block.service));
    const pb::MethodDescriptor* method = service->FindMethodByName(block.method);
    if (!method) co_return grpc_error(fmt::format("method not found: {}/{}", block.service, block.method));
    auto target = grpc_target(request.url);
    if (!target) co_return std::move(target).error();
    auto tuning = check_call_tuning(context.settings.grpc ? std::optional(context.settings.grpc->value)
                                                          : std::nullopt);
    if (!tuning) co_return std::move(tuning).error();
    auto metadata = check_call_metadata(request.headers);
    if (!metadata) co_return std::move(metadata).error();

    auto work = [pool = pool.value(), method, block, headers = request.headers, context = std::move(context),
                 target = target.value(), trust = trust_, start](Canceller& canceller) -> EngineResult<DuplexOpened> {
        auto channel = connect_channel(target, context, trust, canceller);
        if (!channel) return std::move(channel).error();
        const std::string path = fmt::format("/{}/{}", block.service, block.method);
        if (path.find_first_of(" \t\r\n?#") != std::string::npos) {
            return grpc_error(fmt::format("bad method path: {:?} is not a valid path", path));
        }
        const bool client_streams = method->client_streaming();
        if (!client_streams && !method->server_streaming()) {
            return grpc_error("method is unary; use send instead of open_stream");
        }
        auto outgoing = std::make_shared<Outgoing>();
        std::vector<std::string> initial;
        if (client_streams) {
            if (block.message) initial.push_back(*block.message);
            initial.insert(initial.end(), block.messages.begin(), block.messages.end());
        } else {
            initial.push_back(block.message.value_or("{}"));
            outgoing->sender_closed = true;
        }
        for (const std::string& json : initial) {
            auto message = parse_dynamic_message(*pool, method->input_type(), json);
            if (!message) return std::move(message).error();
            outgoing->pending.push_back(message.value()->SerializeAsString());
        }
        const Mode mode = !client_streams                ? Mode::ServerStreaming
                          : method->server_streaming()   ? Mode::Bidirectional
                                                         : Mode::ClientStreaming;
        auto [events, receiver] = make_duplex_events();
        DuplexEvents::Backlog backlog = receiver.backlog();
        auto control = std::make_shared<Control>();
        auto* call = new StreamCall(std::move(channel.value()), pool, method->output_type(), mode, std::move(events),
                                    outgoing, control, start, receive_limit(context.settings));
        dress_call(call->context(), headers, context.settings);
        auto session =
            std::make_unique<GrpcStreamSession>(pool, method->input_type(), outgoing, control, std::move(backlog));
        session->call_ = call;
        call->begin(path, context.settings);
        DuplexOpened opened;
        opened.session = std::move(session);
        opened.events = std::move(receiver);
        return opened;
    };
    const std::shared_ptr<BlockingThreads> threads = shared_blocking_threads();
    auto opened = co_await run_blocking<EngineResult<DuplexOpened>>(*threads, std::move(work));
    co_return opened;
}

}  // namespace morvane::engine::protocol::grpc
