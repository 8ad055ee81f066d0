#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <morvane/engine/protocol/grpc/blocking_threads.hpp>
#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>

#include "protocol/grpc/socket_bytes.hpp"

namespace morvane::engine::protocol::grpc {

namespace pb = google::protobuf;

inline EngineError grpc_error(std::string message) { return EngineError(EngineError::Grpc{std::move(message)}); }

inline bool is_reflection_service(std::string_view name) { return name.starts_with("grpc.reflection."); }

// Whole milliseconds since `start`, on the clock it was taken from.
template <class C, class D>
std::uint64_t elapsed_ms(std::chrono::time_point<C, D> start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(C::now() - start).count());
}

struct Pool {
    pb::SimpleDescriptorDatabase database;
    std::unique_ptr<pb::DescriptorPool> pool;
    std::unique_ptr<pb::DynamicMessageFactory> factory;
    std::vector<const pb::FileDescriptor*> files;  // in the order of the set it was built from

    std::unique_ptr<pb::Message> new_message(const pb::Descriptor* type) const {
        return std::unique_ptr<pb::Message>(factory->GetPrototype(type)->New());
    }
};

// The work of one call waits on blocking gRPC operations; a cancelled send cancels the call
// it has under way and stops waiting for the channel.
class Canceller {
public:
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (context_) context_->TryCancel();
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    void watch(::grpc::ClientContext* context) {
        std::lock_guard lock(mutex_);
        context_ = context;
        if (cancelled_ && context_) context_->TryCancel();
    }

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    ::grpc::ClientContext* context_ = nullptr;
};

// The blocking threads of every gRPC handler in the process, while anyone holds them.
std::shared_ptr<BlockingThreads> shared_blocking_threads();

// Runs `work` on one of `threads` and resumes the awaiting coroutine on its executor with the
// result. The gRPC library's calls block, and a slow server must not hold a runtime worker.
template <class T, class Work>
boost::asio::awaitable<T> run_blocking(BlockingThreads& threads, Work work) {
    auto canceller = std::make_shared<Canceller>();
    auto initiation = [&threads, canceller, work = std::move(work)](auto handler) mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([canceller](boost::asio::cancellation_type) { canceller->cancel(); });
            // Tracked, so the runtime does not run out of work while the thread waits.
            auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                boost::asio::execution::outstanding_work.tracked);
            using Handler = decltype(handler);
            using Executor = decltype(executor);
            struct Resume {
                Handler waiting;
                Executor home;
            };
            // Shared, as the threads take copyable jobs. The work stays with the thread, so what
            // it holds (a channel is slow to close) goes there, after the result is handed over.
            auto job = std::make_shared<Work>(std::move(work));
            auto resume = std::make_shared<Resume>(Resume{std::move(handler), std::move(executor)});
            threads.run(
                [canceller, job, resume]() mutable {
                    T result = (*job)(*canceller);
                    auto home = resume->home;
                    boost::asio::post(home, [resume = std::move(resume), result = std::move(result)]() mutable {
                        boost::asio::get_associated_cancellation_slot(resume->waiting).clear();
                        std::move(resume->waiting)(std::move(result));
                    });
                },
                [canceller] { canceller->cancel(); });
    };
    // Named, not a temporary of the co_await: GCC 12 can destroy such a temporary twice.
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        std::move(initiation), boost::asio::use_awaitable);
}

// The gRPC library starts its threads with its first channel and stops them with its last, which
// costs more than a call; holding this keeps them between the fresh channels of calls, and keeps
// the shared blocking threads too.
std::shared_ptr<void> hold_runtime();

// The gRPC library takes deadlines on the system clock only.
using Clock = std::chrono::system_clock;

// How long a call waits for its channel when the send sets no timeout.
inline constexpr std::chrono::milliseconds default_ready_wait{30'000};

// The most a channel reads from its connection at once: one frame of the size every peer must take.
inline constexpr int max_read_bytes = 16 * 1024;

// A channel that is ready for a call, and the TCP connection it opened for it: the sockets to its
// peer that appeared while it connected. More than one where another connection to the same peer
// opened at the same moment; none where it could not be told (a Unix socket, say).
struct ConnectedChannel {
    std::shared_ptr<::grpc::Channel> channel;
    std::vector<SocketRef> sockets;
};

// A channel that is ready for a call, or the reason it is not.
EngineResult<ConnectedChannel> connect_channel(const GrpcTarget& target, const HandlerContext& context,
                                               const http::TrustStoreLocation& trust, Canceller& canceller);

// What a call's connection may receive before its response headers are complete: far above any
// header block a server means (the library refuses one past 16 KiB) and any count of keepalive pings.
inline constexpr std::uint64_t header_byte_budget = 1u << 20;
// How often the watch reads what the connection has received.
inline constexpr std::chrono::milliseconds header_watch_poll{100};
// How long headers may still be on their way once the budget is spent. The kernel takes a burst
// of replies that follows complete headers in far less time than the library needs to report
// them, so the bytes alone would cut a large reply as it arrives.
inline constexpr std::chrono::milliseconds header_report_grace{1000};

// What a call's connection may receive after its headers and between two messages: a message up
// to the receive limit with its framing, and the headers' allowance beside it.
std::uint64_t between_messages_budget(std::uint64_t receive_limit);

// Cancels a call whose connection receives more than `header_byte_budget` before the call's response
// headers are complete: a server can keep a header block going for ever, one frame at a time, or
// flood control frames before any header. After the headers, the connection may receive
// `between_messages_budget` between two messages: empty data frames or pings without end cost a
// core for ever too. A quiet server spends nothing and is waited for, as many send a stream's
// headers, and a slow unary call's, only with its first message. Where the connection cannot be
// read, a call without a timeout is cut after `wait_without_sockets` unless its headers came,
// if given. Armed once the call is made, and stood down before its context goes.
class HeaderWatch {
public:
    HeaderWatch(::grpc::ClientContext& context, const settings::EffectiveSettings& settings,
                const std::vector<SocketRef>& sockets, std::optional<std::chrono::milliseconds> wait_without_sockets);
    ~HeaderWatch();
    HeaderWatch(const HeaderWatch&) = delete;
    HeaderWatch& operator=(const HeaderWatch&) = delete;

    void headers_arrived();
    // A message came, or reads start again after a pause: the count after the headers restarts.
    void message_arrived();
    // The call ended: the watch stands down.
    void stand_down();
    // Whether the watch cancelled the call.
    bool late() const;
    // The status a call it cancelled ends with.
    ::grpc::Status late_status() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds wait_{0};  // zero: the bytes are watched
    std::uint64_t budget_after_headers_ = 0;
    grpc_call* call_ = nullptr;  // our own reference, while the watch is armed
    std::thread thread_;
    std::string failure_;  // why the watch could not be armed
};

// What a call may receive in one message: the user's maxDecodingMessageBytes, or the library's own
// default.
inline constexpr std::uint64_t default_receive_limit = 4u << 20;
std::uint64_t receive_limit(const settings::EffectiveSettings& settings);
// The memory a channel may hold for its calls.
std::size_t receive_quota(std::uint64_t receive_limit);
// A failed call's message, in words that say what was refused where the library's do not.
std::string status_message(const ::grpc::Status& status, std::uint64_t receive_limit);

// The zstd refusal and the other call settings that are checked before any connection.
EngineResult<bool> check_call_tuning(const std::optional<schema::GrpcSettings>& grpc);

// Metadata, deadline and send compression of one call.
void dress_call(::grpc::ClientContext& context, const std::optional<schema::TextMap>& headers,
                const settings::EffectiveSettings& settings);

schema::TextMap metadata_to_map(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata);

std::string to_bytes(const ::grpc::ByteBuffer& buffer);
::grpc::ByteBuffer to_buffer(const std::string& bytes);

EngineResponse grpc_error_response(int code, const std::string& message, schema::TextMap metadata,
                                   const schema::Request& request, std::uint64_t elapsed_ms);

EngineResult<std::unique_ptr<pb::Message>> parse_dynamic_message(const Pool& pool, const pb::Descriptor* type,
                                                                 std::string_view json);

// The reply JSON of the protobuf mapping in the two-space layout.
EngineResult<std::string> render_message(const pb::Message& message);

std::vector<HttpBinding> method_bindings(const pb::MethodDescriptor& method);

}  // namespace morvane::engine::protocol::grpc
