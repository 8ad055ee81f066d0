/*
 * Declares the tunnel commands and the records they exchange with the cloud. The structs are
 * filled from JSON replies through the field tables at the end, which name the keys, mark the ones
 * that may be absent and skip unknown ones. Those tables must be visible wherever a record is
 * decoded or written.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/sync/client.hpp"
#include "lib/app_handle.hpp"
#include "tunnel/mod.hpp"

// The tunnel commands and the cloud's records of tunnels.
namespace morvane::desktop::commands::tunnel {

using desktop::tunnel::TunnelInfo;
using desktop::tunnel::TunnelManager;
using schema::Json;
using sync::Transfers;

inline constexpr std::string_view not_signed_in =
    "not signed in \u2014 connect your cloud account first (Settings \u2192 Cloud)";
// Time limits in milliseconds, 5 s here and 10 s for the list. The create call passes none and
// takes the default of cloud_request.
inline constexpr long delete_limit_ms = 5000;
inline constexpr long list_limit_ms = 10000;

// A reply must hold `id`, `url` and `expiresAt`; the other members keep the values set here when
// their key is absent.
struct RemoteTunnel {
    std::string id;
    std::string label;
    std::string url;
    std::string connectUrl;
    std::uint16_t localPort = 0;
    std::string expiresAt;
    bool connected = false;
};

// The token goes to the manager along with the connect URL; the TunnelInfo returned to the page is
// built without it.
struct CreateTunnelResponse {
    std::string token;
    RemoteTunnel tunnel;
};

// The key is required even when there are no tunnels: an empty array reads as an empty list, an
// object without it is an error.
struct TunnelsResponse {
    std::vector<RemoteTunnel> tunnels;
};

// Tests only (the app under automation, the IPC tool): MORVANE_TEST_TUNNEL_URL, a plain
// ws://127.0.0.1:PORT origin, replaces the scheme, host and port of every connect URL.
void apply_test_tunnel_url();
// The connect URL with its origin replaced by `origin`.
std::string with_origin(const std::string& connect_url, const std::string& origin);

// The coroutine keeps these references across its suspensions, so all three objects must outlive
// it; `transfers` must also outlive the tunnel, whose retire callback holds it.
boost::asio::awaitable<Result<Json>> tunnel_start(Transfers& transfers, TunnelManager& manager, AppHandle& app,
                                                  std::uint16_t port, std::optional<std::string> label);
// `id` is taken by value so that it lives in the coroutine's frame while the delete call is
// pending.
boost::asio::awaitable<Result<void>> tunnel_stop(Transfers& transfers, TunnelManager& manager, AppHandle& app,
                                                 std::string id);
Json tunnel_status(TunnelManager& manager);
boost::asio::awaitable<Result<Json>> tunnel_list_remote(Transfers& transfers);

}  // namespace morvane::desktop::commands::tunnel

namespace morvane::schema {
template <>
inline constexpr auto fields_of<desktop::commands::tunnel::RemoteTunnel> =
    record("RemoteTunnel", field("id", &desktop::commands::tunnel::RemoteTunnel::id),
           field("label", &desktop::commands::tunnel::RemoteTunnel::label, with_default),
           field("url", &desktop::commands::tunnel::RemoteTunnel::url),
           field("connectUrl", &desktop::commands::tunnel::RemoteTunnel::connectUrl, with_default),
           field("localPort", &desktop::commands::tunnel::RemoteTunnel::localPort, with_default),
           field("expiresAt", &desktop::commands::tunnel::RemoteTunnel::expiresAt),
           field("connected", &desktop::commands::tunnel::RemoteTunnel::connected, with_default))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::tunnel::CreateTunnelResponse> =
    record("CreateTunnelResponse", field("token", &desktop::commands::tunnel::CreateTunnelResponse::token),
           field("tunnel", &desktop::commands::tunnel::CreateTunnelResponse::tunnel))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::tunnel::TunnelsResponse> =
    record("TunnelsResponse", field("tunnels", &desktop::commands::tunnel::TunnelsResponse::tunnels))
        .skipping_unknown();
}  // namespace morvane::schema
