/*
 * Forwards an agent's call to the page as an event and suspends the caller until an answer, a
 * timeout or a cancellation settles it. call files a Slot under a fresh id and emits the payload;
 * the page's answer comes back through reply with the same id, which finds the Slot and pushes the
 * outcome into its channel. The pending table is shared under one mutex, and whoever removes an
 * entry from it alone may settle that call.
 */
#include "mcp/bridge.hpp"

#include <array>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/app_handle.hpp"
#include "mcp/random_id.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Result<Json>>)>;

Result<void> AppEmitter::emit(const Json& payload) {
    // A closed intake window leaves every window to answer rather than none.
    const std::string window = bridge_.intake_window();
    if (!window.empty() && app_.has_window(window)) return app_.emit_to(window, "mcp:call", payload);
    return app_.emit("mcp:call", payload);
}

// Goes to every window, since a call does not record which window took it and the intake window
// may have changed meanwhile.
Result<void> AppEmitter::emit_expired(const std::string& id) {
    Json payload = Json::object();
    payload["id"] = id;
    return app_.emit("mcp:call-expired", payload);
}

// One waiting call's sender. Dropped unanswered, it closes the channel: the waiter reads
// that as "cancelled".
struct Bridge::Slot {
    explicit Slot(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    ~Slot() {
        if (!sent) channel->close();
    }
    // The channel has room for one outcome, so this works even before call has begun to receive.
    // Setting sent keeps the destructor from closing the channel as well.
    void send(Result<Json> outcome) {
        sent = true;
        channel->try_send(boost::system::error_code{}, std::make_shared<Result<Json>>(std::move(outcome)));
    }
    std::shared_ptr<Channel> channel;
    bool sent = false;
};

namespace {

// A whole number written without fraction or exponent reads as an integer in nlohmann.
std::optional<std::uint64_t> whole_seconds(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Without an id a reply could not be matched to its call, so call gives up on this error before
// anything is filed.
Result<std::string> call_id() {
    auto id = random_id();
    if (id.empty()) return Error("failed to reach the app: the system's random source failed");
    return id;
}

// Absent optional values become JSON null, so the page finds the same keys in every payload.
Json payload_of(const std::string& id, const CallOrigin& origin, const std::string& kind, const std::string& name,
                const Json& args) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["client"] = origin.client;
    payload["clientVersion"] = origin.client_version ? Json(*origin.client_version) : Json(nullptr);
    payload["session"] = origin.session ? Json(*origin.session) : Json(nullptr);
    payload["kind"] = kind;
    payload["name"] = name;
    payload["args"] = args;
    return payload;
}

}  // namespace

// Grants timeoutSecs plus 5, held between 6 and 305: 0 gives 6, 30 gives 35, 300 and above give
// 305. A missing, negative or fractional value gives 65.
std::uint64_t extra_wait_seconds(const std::string& kind, const std::string& name, const Json& args) {
    if (kind != "tool" || name != "send_request" || !args.is_object()) return 0;
    const auto wait = args.find("waitUntil");
    if (wait == args.end() || !wait->is_string()) return 0;
    const auto secs = args.find("timeoutSecs");
    const auto n = secs == args.end() ? std::nullopt : whole_seconds(*secs);
    if (!n) return 65;
    if (*n == 0) return 6;
    if (*n < 300) return *n + 5;
    return 305;
}

Bridge::Bridge() : timeout_ms_(static_cast<std::uint64_t>(default_approval_timeout.count())) {}
Bridge::~Bridge() = default;

// Finding and erasing happen under one lock, so when a reply and a timeout race for the same id,
// one gets the Slot and the other gets null.
std::shared_ptr<Bridge::Slot> Bridge::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return nullptr;
    auto slot = std::move(found->second);
    pending_.erase(found);
    return slot;
}

asio::awaitable<Result<Json>> Bridge::call(CallEmitter& emitter, CallOrigin origin, std::string kind, std::string name,
                                           Json args) {
    const std::uint64_t extra = extra_wait_seconds(kind, name, args);
    auto id = call_id();
    if (!id) co_return std::move(id).error();
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    {
        std::shared_ptr<Slot> dropped;  // an entry already under this id fails its waiter, outside the lock
        std::lock_guard lock(mutex_);
        auto& entry = pending_[*id];
        dropped = std::move(entry);
        // Filed before the emit below, because the page may reply before emit returns.
        entry = std::make_shared<Slot>(channel);
    }
    if (auto sent = emitter.emit(payload_of(*id, origin, kind, name, args)); !sent) {
        take(*id);
        co_return Error::format("failed to reach the app: {}", sent.error().message);
    }
    // Read once, so a later set_approval_timeout does not alter a wait already running. With
    // 120000 ms and 35 extra seconds the timer runs 155 s; a part of a second counts in the timer
    // but is left out of the message.
    const std::uint64_t ms = timeout_ms_.load();
    const std::uint64_t seconds = ms / 1000 + extra;
    asio::steady_timer timer(executor, std::chrono::seconds(seconds) + std::chrono::milliseconds(ms % 1000));
    // as_tuple hands errors back as values, so the first wait to finish wins, index 0 for the
    // channel and 1 for the timer, and the other is cancelled.
    auto outcome = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    bool abandoned = false;
    if (outcome.index() == 0) {
        auto [error, value] = std::move(std::get<0>(outcome));
        if (!error && value) co_return std::move(*value);
        // A Slot dropped unsent has already left the table, so there is nothing to take and no
        // expiry to emit.
        if (error == asio::experimental::channel_errc::channel_closed) co_return Error("cancelled");
        abandoned = true;
    } else if (std::get<1>(outcome) != std::tuple<boost::system::error_code>{}) {
        abandoned = true;
    }
    if (abandoned) {
        // The agent's request went away mid-wait: nobody reads this answer any more.
        take(*id);
        (void)emitter.emit_expired(*id);
        co_return Error("cancelled");
    }
    // Taking the entry first makes a late reply find nothing.
    take(*id);
    (void)emitter.emit_expired(*id);
    co_return Error::format(
        "timeout: no answer within {} s; if the call was approved it may still be running: check get_history before "
        "trying again",
        seconds);
}

// An unknown id, as after a timeout, is ignored. An error text wins over a result, and with
// neither the call succeeds with JSON null.
void Bridge::reply(const std::string& id, std::optional<Json> result, std::optional<std::string> error) {
    auto slot = take(id);
    if (!slot) return;
    if (error) slot->send(Error(std::move(*error)));
    else slot->send(result ? std::move(*result) : Json(nullptr));
}

// The swap empties the table in one step and the sends run outside the lock. A call filed after
// the swap is not affected.
void Bridge::fail_all(const std::string& text) {
    std::map<std::string, std::shared_ptr<Slot>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(pending_);
    }
    for (auto& [id, slot] : taken) slot->send(Error(text));
}

std::size_t Bridge::pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::string Bridge::intake_window() const {
    std::lock_guard lock(mutex_);
    return intake_window_;
}

void Bridge::set_intake_window(std::string label) {
    std::lock_guard lock(mutex_);
    intake_window_ = std::move(label);
}

// Succeeds even for an unknown id, so a page that answers late sees no error.
Result<void> mcp_reply(Bridge& bridge, const std::string& id, std::optional<Json> result, std::optional<std::string> error) {
    bridge.reply(id, std::move(result), std::move(error));
    return {};
}

}  // namespace morvane::desktop::mcp
