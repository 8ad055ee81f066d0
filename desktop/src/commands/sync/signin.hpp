#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/sync/callback.hpp"
#include "commands/sync/client.hpp"
#include "lib/app_handle.hpp"
#include "lib/runtime.hpp"

// Signing in to the cloud (the browser with a loopback callback, or a device token), the
// connection status, signing out and the account's workspaces.
namespace morvane::desktop::commands::sync {

std::atomic<bool>& login_cancelled();
// 32 lower-case hexadecimal digits from the OS random source.
Result<std::string> random_state();

std::string sign_in_url(const std::string& base_url, unsigned port, const std::string& state);

// How long an accepted connection may take to send its request before it is dropped: a silent
// local client must not hold the sign-in or its cancel.
inline constexpr std::chrono::seconds callback_read_limit{10};
// Connections read at once; more wait in the listen queue. A head longer than this is read no further.
inline constexpr std::size_t max_callback_connections = 16;
inline constexpr std::size_t callback_head_limit = 16 * 1024;

// Waits on a listening socket (closed on return) for the browser's callback: the first request
// with a query ends the wait with its token or its refusal (a wrong `state` included); any other
// is answered with the failure page and the wait goes on, until the deadline or a cancel.
Result<std::string> wait_for_callback(int listener, const std::string& state, std::chrono::seconds deadline);

boost::asio::awaitable<Result<Json>> sync_connect(Transfers& transfers, std::string device_token);
boost::asio::awaitable<Result<Json>> sync_login(Transfers& transfers, AppHandle& app, Runtime& runtime);
void sync_login_cancel();
boost::asio::awaitable<Result<Json>> sync_status(Transfers& transfers);
boost::asio::awaitable<Result<void>> sync_disconnect();
boost::asio::awaitable<Result<Json>> sync_list_remote_workspaces(Transfers& transfers);

}  // namespace morvane::desktop::commands::sync
