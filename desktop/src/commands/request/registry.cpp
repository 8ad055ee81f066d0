#include "commands/request/registry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvane::desktop::commands::request {

namespace asio = boost::asio;

namespace detail {

// The channel is made on first wait, with the waiting task's executor; a fire before that is
// remembered in `fired`.
struct CancelState {
    std::mutex mutex;
    std::unique_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel;
    bool fired = false;
    bool closed = false;
    bool receiver_alive = true;
};

}  // namespace detail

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

asio::awaitable<void> CancelReceiver::wait() {
    auto executor = co_await asio::this_coro::executor;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->fired || state_->closed) co_return;
        state_->channel = std::make_unique<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
            executor, 1);
    }
    // Fired and closed both end the wait; which one it was does not matter to the send.
    co_await state_->channel->async_receive(asio::as_tuple(asio::use_awaitable));
}

void CancelSender::release() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (state_->channel) state_->channel->close();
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
    if (state_->channel) state_->channel->try_send(boost::system::error_code{});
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
