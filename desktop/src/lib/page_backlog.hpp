#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "lib/app_handle.hpp"

namespace morvane::desktop {

// Messages a channel may have waiting for the page before a sender fed by a peer takes no more
// from it: the peer is then held back by its own transport instead of piling up for the page.
inline constexpr std::size_t page_backlog = 256;
inline constexpr std::chrono::milliseconds page_poll{10};

// Completes once the page has at most `backlog` messages of this channel unread; false when the
// wait was cancelled.
boost::asio::awaitable<bool> page_caught_up(const Channel& channel, std::size_t backlog = page_backlog);

}  // namespace morvane::desktop
