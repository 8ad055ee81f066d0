/*
 * Keeps the open duplex sessions by id and runs the operations on them one at a time. Each
 * coroutine that touches the map first awaits lock() and keeps the returned Held until it
 * finishes, even while it waits for the session. An entry therefore cannot be erased under a
 * running operation, and a slow operation on one session delays those on the others.
 */
#include "commands/duplex/registry.hpp"

#include <boost/asio/use_awaitable.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::duplex {

namespace asio = boost::asio;

// The lock is a channel of one slot: holding it is having put the one message in.
class DuplexRegistry::Held {
public:
    explicit Held(DuplexRegistry* registry) : registry_(registry) {}
    // The source gives up its pointer, so the lock is released once, by the last holder.
    Held(Held&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
        // Taking the message out frees the slot for the next waiter. It does not suspend, which a
        // destructor could not do.
        if (registry_) registry_->lock_.try_receive([](boost::system::error_code) {});
    }

private:
    DuplexRegistry* registry_;
};

DuplexRegistry::DuplexRegistry(asio::any_io_executor executor) : lock_(std::move(executor), 1) {}

DuplexRegistry::~DuplexRegistry() {
    // Sessions still open at the end are stopped without the orderly close, which would have to be
    // awaited, and their pumps are cancelled.
    for (auto& [id, entry] : sessions_) {
        entry.session->stop();
        entry.pump_stop->emit(asio::cancellation_type::terminal);
    }
}

asio::awaitable<DuplexRegistry::Held> DuplexRegistry::lock() {
    // Suspends while another holder's message fills the slot.
    co_await lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Held(this);
}

// Ids strictly increase even when the clock stalls or steps back: times 500, 500 and 300 give 500,
// 501 and 502. The caller must hold the lock, since the last id is shared.
std::string DuplexRegistry::next_id(std::uint64_t nanoseconds) {
    if (issued_ && nanoseconds <= last_id_) nanoseconds = last_id_ + 1;
    last_id_ = nanoseconds;
    issued_ = true;
    return "duplex-" + std::to_string(nanoseconds);
}

asio::awaitable<std::string> DuplexRegistry::insert(std::unique_ptr<DuplexSession> session,
                                                    std::shared_ptr<asio::cancellation_signal> pump_stop) {
    Held held = co_await lock();
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, because the id is made from an unsigned number.
    const auto nanoseconds = since_epoch.count() < 0
                                 ? 0
                                 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::string id = next_id(static_cast<std::uint64_t>(nanoseconds));
    sessions_[id] = Entry{std::move(session), std::move(pump_stop)};
    co_return id;
}

// An empty optional means there is no such session, as opposed to a failure of the session itself.
// The text holds raw bytes for SendBinary and is not used for CloseSend.
asio::awaitable<std::optional<engine::protocol::DuplexResult>> DuplexRegistry::operate(const std::string& id,
                                                                                       Operation operation,
                                                                                       std::string text) {
    Held held = co_await lock();
    auto found = sessions_.find(id);
    if (found == sessions_.end()) co_return std::nullopt;
    DuplexSession& session = *found->second.session;
    switch (operation) {
        case Operation::SendText: {
            auto done = co_await session.send_text(std::move(text));
            co_return done;
        }
        case Operation::SendBinary: {
            std::vector<std::uint8_t> bytes(text.begin(), text.end());
            auto done = co_await session.send_binary(std::move(bytes));
            co_return done;
        }
        case Operation::CloseSend: {
            auto done = co_await session.close_send();
            co_return done;
        }
    }
    co_return std::nullopt;
}

asio::awaitable<void> DuplexRegistry::close(const std::string& id) {
    Held held = co_await lock();
    auto found = sessions_.find(id);
    if (found == sessions_.end()) co_return;
    // Moved out before the erase so that the session lives on until its close has been awaited.
    Entry entry = std::move(found->second);
    sessions_.erase(found);
    // Its failure changes nothing: the entry is gone either way.
    (void)co_await entry.session->close();
}

}  // namespace morvane::desktop::commands::duplex
