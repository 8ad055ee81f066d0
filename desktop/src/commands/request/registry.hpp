#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "morvane/schema/result.hpp"

namespace morvane::desktop::commands::request {

namespace detail {
struct CancelState;
}

// The send's half of a cancel signal. Its wait ends when the signal is fired or when the
// firing half is discarded; both mean the send is to stop.
class CancelReceiver {
public:
    explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    CancelReceiver(CancelReceiver&&) noexcept = default;
    CancelReceiver& operator=(CancelReceiver&& other) noexcept;
    ~CancelReceiver() { release(); }

    boost::asio::awaitable<void> wait();

private:
    void release() noexcept;
    std::shared_ptr<detail::CancelState> state_;
};

// The registry's half. Discarding it without firing closes the signal.
class CancelSender {
public:
    explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    CancelSender(CancelSender&&) noexcept = default;
    // Replacing a sender discards the one it held, which closes that signal.
    CancelSender& operator=(CancelSender&& other) noexcept;
    ~CancelSender() { release(); }

    // True when the send still held its half, so the signal reached it.
    bool fire();

private:
    void release() noexcept;
    std::shared_ptr<detail::CancelState> state_;
};

// Generations, on purpose: a finished send must not remove a newer send's entry. Intended departures of
// the send road, each pinned by tests: header names matched in any case, SendRegistry generations, the
// stream abandoned once the page is gone, split characters joined across stream frames, empty header
// names refused.
struct Registration {
    CancelReceiver receiver;
    std::uint64_t generation;  // tells this send's entry from a later one under the same id
};

// The cancel signals of the sends in flight, by the send id the page gave.
class SendRegistry {
public:
    // A later registration under the same id closes the earlier send's signal.
    Registration register_send(const std::string& send_id);
    // Removes the entry only when it is still this registration's: a second send under the
    // same id keeps its own signal when the first one finishes.
    void finish(const std::string& send_id, std::uint64_t generation);
    bool cancel(const std::string& send_id);

private:
    struct Entry {
        std::uint64_t generation;
        CancelSender sender;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t next_generation_ = 0;
};

inline constexpr std::string_view cancelled_text = "cancelled";

// The operation's own outcome, or "cancelled" when the signal ends first; the operation is
// then dropped at the wait where it stands.
template <class T>
boost::asio::awaitable<schema::Result<T>> cancellable(CancelReceiver receiver,
                                                      boost::asio::awaitable<schema::Result<T>> operation) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto cancelled = receiver.wait();  // named: GCC 12 can destroy a temporary of a co_await twice
    auto outcome = co_await (std::move(operation) || std::move(cancelled));
    if (outcome.index() == 1) co_return schema::Error(std::string(cancelled_text));
    co_return std::get<0>(std::move(outcome));
}

// Awaits the operation, raced against a fresh registration when the send has an id; the
// entry is gone again on every outcome.
template <class T>
boost::asio::awaitable<schema::Result<T>> registered(SendRegistry& sends, const std::optional<std::string>& send_id,
                                                     boost::asio::awaitable<schema::Result<T>> operation) {
    if (!send_id) co_return co_await std::move(operation);
    auto registration = sends.register_send(*send_id);
    auto outcome = co_await cancellable(std::move(registration.receiver), std::move(operation));
    sends.finish(*send_id, registration.generation);
    co_return outcome;
}

}  // namespace morvane::desktop::commands::request
