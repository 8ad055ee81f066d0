#include "commands/request/registry.hpp"

#include <boost/asio/post.hpp>

namespace morvane::desktop::commands::request {

namespace asio = boost::asio;

namespace detail {

// `executor`, the watched operation's strand, is set while the operation runs; a stop is then
// carried to it there.
struct CancelState {
    std::mutex mutex;
    asio::cancellation_signal signal;
    std::optional<asio::any_io_executor> executor;
    bool fired = false;
    bool closed = false;
    bool receiver_alive = true;
};

}  // namespace detail

namespace {

// Called under the state's lock. The signal is emitted on the operation's strand, between its
// steps, and only while the operation still runs.
void stop_running(const std::shared_ptr<detail::CancelState>& state) {
    if (!state->executor) return;
    asio::post(*state->executor, [state] {
        std::lock_guard lock(state->mutex);
        if (state->executor) state->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace

void CancelReceiver::release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

asio::cancellation_slot CancelReceiver::slot() { return state_->signal.slot(); }

bool CancelReceiver::start(asio::any_io_executor executor) {
    std::lock_guard lock(state_->mutex);
    if (state_->fired || state_->closed) return false;
    state_->executor = std::move(executor);
    return true;
}

bool CancelReceiver::stop() {
    std::lock_guard lock(state_->mutex);
    state_->executor.reset();
    // The outcome is settled here: a later firing can no longer change it, so it must not count.
    state_->receiver_alive = false;
    return state_->fired || state_->closed;
}

void CancelSender::release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (!state_->fired) stop_running(state_);
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

bool CancelSender::fire() {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->fired) return false;
    state_->fired = true;
    stop_running(state_);
    return true;
}

Registration SendRegistry::register_send(const std::string& send_id) {
    auto state = std::make_shared<detail::CancelState>();
    CancelReceiver receiver(state);
    std::lock_guard lock(mutex_);
    const std::uint64_t generation = ++next_generation_;
    // Assigning over an entry discards the earlier sender, which closes that send's signal.
    entries_.insert_or_assign(send_id, Entry{generation, CancelSender(state)});
    return {std::move(receiver), generation};
}

void SendRegistry::finish(const std::string& send_id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(send_id);
    if (it != entries_.end() && it->second.generation == generation) entries_.erase(it);
}

bool SendRegistry::cancel(const std::string& send_id) {
    std::lock_guard lock(mutex_);
    auto node = entries_.extract(send_id);
    if (node.empty()) return false;
    return node.mapped().sender.fire();
}

}  // namespace morvane::desktop::commands::request
