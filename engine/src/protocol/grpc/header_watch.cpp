#include <condition_variable>
#include <system_error>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "protocol/grpc/internal.hpp"

namespace morvane::engine::protocol::grpc {

// The watch's own thread cancels, not the library's timers: those run on its executor, whose
// thread a flooding server can keep parsing for ever. A thread that cancels can itself be kept in
// the library, parsing the connection's reads, until that connection closes; so nothing that
// closes it waits for that thread, and the thread holds a reference on the call of its own.
struct HeaderWatch::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stood_down = false;
    bool late = false;       // the thread took the call's reference to cancel it
    bool cancelling = false;  // the thread is inside the library
};

HeaderWatch::HeaderWatch(::grpc::ClientContext& context, const settings::EffectiveSettings& settings,
                         std::chrono::milliseconds wait)
    : state_(std::make_shared<State>()), wait_(wait) {
    if (settings.timeoutMs.value > 0 || !context.c_call()) return;
    call_ = context.c_call();
    grpc_call_ref(call_);
    const auto until = std::chrono::steady_clock::now() + wait;
    try {
        thread_ = std::thread([state = state_, call = call_, until] {
            std::unique_lock lock(state->mutex);
            if (state->wake.wait_until(lock, until, [&] { return state->stood_down; })) return;
            state->late = state->cancelling = true;
            lock.unlock();
            grpc_call_cancel(call, nullptr);
            grpc_call_unref(call);
            lock.lock();
            state->cancelling = false;
        });
    } catch (const std::system_error& error) {
        // Unwatched, the call could wait for ever: it ends now, and says why.
        failure_ = error.what();
        state_->late = true;
        grpc_call_cancel(call_, nullptr);
    }
}

HeaderWatch::~HeaderWatch() {
    if (!call_) return;
    bool late = false, cancelling = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stood_down = true;
        late = state_->late;
        cancelling = state_->cancelling;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) {
        if (cancelling) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    // Still held by the context, so this is no last reference that would close anything here.
    if (!late || !failure_.empty()) grpc_call_unref(call_);
}

void HeaderWatch::arrived() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stood_down = true;
    }
    state_->wake.notify_all();
}

bool HeaderWatch::late() const {
    std::lock_guard lock(state_->mutex);
    return state_->late;
}

::grpc::Status HeaderWatch::late_status() const {
    if (!failure_.empty()) {
        return ::grpc::Status(::grpc::StatusCode::CANCELLED,
                              fmt::format("the wait for the server's response headers could not start: {}", failure_));
    }
    return ::grpc::Status(::grpc::StatusCode::CANCELLED,
                          fmt::format("the server's response headers were not complete within {} ms", wait_.count()));
}

}  // namespace morvane::engine::protocol::grpc
