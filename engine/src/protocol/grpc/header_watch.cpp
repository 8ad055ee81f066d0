#include <algorithm>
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
    bool headers_in = false;
    std::uint64_t messages = 0;
    bool late = false;       // the thread took the call's reference to cancel it
    bool late_after_headers = false;
    bool cancelling = false;  // the thread is inside the library
};

namespace {

struct Watched {
    SocketRef socket;
    std::uint64_t at_start = 0;
};

// What the call's connection has received since the watch began. Every candidate must have had
// it, so a quiet call is never cut by another connection's traffic; a closed one drops out, and
// with none left (the call's own connection closed, which ends the call) there is nothing.
std::optional<std::uint64_t> spent(std::vector<Watched>& watched) {
    std::optional<std::uint64_t> least;
    std::erase_if(watched, [&](const Watched& candidate) {
        const std::optional<std::uint64_t> now = bytes_received(candidate.socket);
        if (!now) return true;
        const std::uint64_t since = *now - std::min(*now, candidate.at_start);
        least = std::min(least.value_or(since), since);
        return false;
    });
    return least;
}

// Counts afresh from what each candidate has received by now.
void restart(std::vector<Watched>& watched) {
    std::erase_if(watched, [](Watched& candidate) {
        const std::optional<std::uint64_t> now = bytes_received(candidate.socket);
        if (now) candidate.at_start = *now;
        return !now;
    });
}

}  // namespace

std::uint64_t between_messages_budget(std::uint64_t receive_limit) {
    // A whole message with its framing, then the same allowance the headers have.
    return receive_limit + receive_limit / 64 + header_byte_budget;
}

HeaderWatch::HeaderWatch(::grpc::ClientContext& context, const settings::EffectiveSettings& settings,
                         const std::vector<SocketRef>& sockets,
                         std::optional<std::chrono::milliseconds> wait_without_sockets)
    : state_(std::make_shared<State>()) {
    if (!context.c_call()) return;
    std::vector<Watched> watched;
    for (const SocketRef& socket : sockets) {
        if (auto received = bytes_received(socket)) watched.push_back({socket, *received});
    }
    // With a timeout the call's own deadline bounds it; the bytes still end a flood sooner.
    if (watched.empty() && (settings.timeoutMs.value > 0 || !wait_without_sockets)) return;
    if (watched.empty()) wait_ = *wait_without_sockets;
    call_ = context.c_call();
    grpc_call_ref(call_);
    // True once the call is to be cancelled, with the connection that spent the bytes when it is
    // the only candidate; false when the watch stood down or lost the connection.
    auto due = [state = state_, watched = std::move(watched), wait = wait_,
                after_headers = between_messages_budget(receive_limit(settings))](
                   std::unique_lock<std::mutex>& lock, std::optional<SocketRef>& spender) mutable {
        if (watched.empty()) {
            // Unread, the connection says nothing once the headers are in: only they end the wait.
            return !state->wake.wait_for(lock, wait, [&] { return state->stood_down || state->headers_in; });
        }
        const auto stood_down = [&] { return state->stood_down; };
        // When the allowance ran out; the epoch while it has not.
        std::chrono::steady_clock::time_point spent_at{};
        bool counted_headers = false;
        std::uint64_t counted_messages = 0;
        while (!state->wake.wait_for(lock, header_watch_poll, stood_down)) {
            // Frames that carry no message (empty data, pings) after the headers spend the
            // allowance as a header block that never ends does before them.
            const bool headers = state->headers_in;
            const std::uint64_t messages = state->messages;
            lock.unlock();
            if (headers != counted_headers || messages != counted_messages) {
                restart(watched);
                counted_headers = headers;
                counted_messages = messages;
                spent_at = {};
            }
            const std::optional<std::uint64_t> received = spent(watched);
            lock.lock();
            if (state->stood_down || !received) return false;
            if (*received <= (headers ? after_headers : header_byte_budget)) continue;
            const auto now = std::chrono::steady_clock::now();
            if (spent_at == std::chrono::steady_clock::time_point{}) spent_at = now;
            // Headers can take the library a while to report after a burst; a message past the
            // allowance cannot be one, so after the headers one more look is grace enough.
            const auto grace = headers ? header_watch_poll : header_report_grace;
            if (now - spent_at >= grace && headers == state->headers_in &&
                messages == state->messages) {
                state->late_after_headers = headers;
                // Another call's connection to the same peer may be among several: only one is surely ours.
                if (watched.size() == 1) spender = watched.front().socket;
                return true;
            }
        }
        return false;
    };
    budget_after_headers_ = between_messages_budget(receive_limit(settings));
    try {
        thread_ = std::thread([state = state_, call = call_, due = std::move(due)]() mutable {
            std::unique_lock lock(state->mutex);
            std::optional<SocketRef> spender;
            if (!due(lock, spender)) return;
            state->late = state->cancelling = true;
            lock.unlock();
            // The cancel ends the call, not its connection: the library goes on reading a flood
            // there until the server stops. The channel is this call's own, so its connection ends
            // with the call; first, so that a cancel held behind the parsing of reads is let go.
            if (spender) shut_down(*spender);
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

void HeaderWatch::headers_arrived() {
    std::lock_guard lock(state_->mutex);
    state_->headers_in = true;
    state_->wake.notify_all();
}

void HeaderWatch::message_arrived() {
    std::lock_guard lock(state_->mutex);
    ++state_->messages;
}

void HeaderWatch::stand_down() {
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
    bool after_headers = false;
    {
        std::lock_guard lock(state_->mutex);
        after_headers = state_->late_after_headers;
    }
    if (wait_.count() == 0 && after_headers) {
        return ::grpc::Status(::grpc::StatusCode::CANCELLED,
                              fmt::format("the server sent more than {} bytes that carried no message",
                                          budget_after_headers_));
    }
    if (wait_.count() == 0) {
        return ::grpc::Status(::grpc::StatusCode::CANCELLED,
                              fmt::format("the server sent more than {} bytes without completing its response headers",
                                          header_byte_budget));
    }
    return ::grpc::Status(::grpc::StatusCode::CANCELLED,
                          fmt::format("the server's response headers were not complete within {} ms", wait_.count()));
}

}  // namespace morvane::engine::protocol::grpc
