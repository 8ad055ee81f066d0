#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/app_handle.hpp"

namespace morvane::desktop {

// The argument under which the page names a call's channel.
inline constexpr std::string_view channel_key = "onEvent";

// The native end of one channel the page created for a call. Messages are numbered in the
// order they are sent; when the last holder lets go (the call and every copy a command kept),
// nothing more can be sent, and `close` reports how many messages went out, exactly once.
class PageChannel {
public:
    // Hands one message on; false once the page no longer listens.
    using Deliver = std::function<bool(std::uint64_t channel, std::uint64_t index, const Json& message)>;
    using Close = std::function<void(std::uint64_t channel, std::uint64_t count)>;

    // `unread` counts the messages handed on that the page has not run yet.
    PageChannel(std::uint64_t id, Deliver deliver, Close close, Channel::Unread unread = {})
        : id_(id), deliver_(std::move(deliver)), close_(std::move(close)), unread_(std::move(unread)) {}
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;
    ~PageChannel();

    std::uint64_t id() const { return id_; }
    bool send(const Json& message);
    std::size_t unread() const { return unread_ ? unread_() : 0; }

private:
    std::uint64_t id_;
    Deliver deliver_;
    Close close_;
    Channel::Unread unread_;
    std::mutex mutex_;  // numbers and hands on each message as one step
    std::uint64_t sent_ = 0;
};

// The channel id the page passed in a call's arguments, when it passed one.
std::optional<std::uint64_t> channel_id(const Json& args);

// The channel a command asks for under `key`: the call's page channel, or the argument error.
Result<Channel> open_page_channel(const Call& call, std::string_view key);

}  // namespace morvane::desktop
