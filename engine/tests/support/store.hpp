#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace morvane::engine::testing {

// At -O1 with the sanitizers GCC inlines Asio's aligned frame allocation here and then reads its
// sized delete as a mismatch; the pair is Asio's own and matched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Awaits `work` and keeps its result, so a detached spawn can hand it back.
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}
#pragma GCC diagnostic pop

}  // namespace morvane::engine::testing
