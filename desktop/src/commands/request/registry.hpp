#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvane/engine/settled.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop::commands::request {

namespace detail {
struct CancelState;
}

// The send's half of a cancel signal. Firing, or discarding the firing half, stops the
// operation it watches; both mean the send is to stop.
class CancelReceiver {
public:
    explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    CancelReceiver(CancelReceiver&&) noexcept = default;
    CancelReceiver& operator=(CancelReceiver&& other) noexcept;
    ~CancelReceiver() { release(); }

    // The slot the watched operation is bound to. `start`, called inside the operation's task,
    // and `stop`, once that task is done, bracket its run: `start` is false when the signal
    // ended before it, `stop` true when it ended at any point.
    boost::asio::cancellation_slot slot();
    bool start(boost::asio::any_io_executor executor);
    bool stop();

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
// then stopped at the wait where it stands. It runs as a task of its own, bound to the
// signal, rather than raced against a waiting task: a race costs a second task and a
// wake-up of another runtime thread on every send.
//
// The task runs on a strand, where the signal is also emitted: a signal and the slot it
// fires are not safe to use from two threads at once.
template <class T>
boost::asio::awaitable<schema::Result<T>> cancellable(CancelReceiver receiver,
                                                      boost::asio::awaitable<schema::Result<T>> operation) {
    namespace asio = boost::asio;
    // A continuation of the caller: the task then starts on this thread once the caller waits,
    // instead of waking another worker to take it.
    asio::any_io_executor strand = asio::prefer(asio::make_strand(co_await asio::this_coro::executor),
                                                asio::execution::relationship.continuation);
    auto watched = [&receiver, strand,
                    operation = std::move(operation)]() mutable -> asio::awaitable<std::optional<schema::Result<T>>> {
        if (!receiver.start(strand)) co_return std::nullopt;
        co_return co_await engine::settled(std::move(operation));
    };
    auto [failure, outcome] = co_await asio::co_spawn(
        strand, std::move(watched), asio::bind_cancellation_slot(receiver.slot(), asio::as_tuple(asio::use_awaitable)));
    // A stopped operation may end by throwing Asio's cancellation; the stop is what counts.
    if (receiver.stop() || (!failure && !outcome)) co_return schema::Error(std::string(cancelled_text));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*outcome);
}

// Awaits the operation, under a fresh registration when the send has an id; the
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
