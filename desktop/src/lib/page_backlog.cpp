#include "lib/page_backlog.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop {

namespace asio = boost::asio;

// Polled: the page's count goes down on the GTK loop, which has no way to wake a task here.
asio::awaitable<bool> page_caught_up(const Channel& channel, std::size_t backlog) {
    if (channel.unread() <= backlog) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (channel.unread() > backlog) {
        pause.expires_after(page_poll);
        auto [stopped] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopped) co_return false;
    }
    co_return true;
}

}  // namespace morvane::desktop
