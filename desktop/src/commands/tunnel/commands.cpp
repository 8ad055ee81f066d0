/*
 * Binds the tunnel command names to their functions; the sources after each function, be they
 * shared state, the app handle or named page arguments, follow its parameter order.
 */
#include "commands/tunnel/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/tunnel/tunnel.hpp"
#include "lib/command_table.hpp"

namespace morvane::desktop::commands::tunnel {

void register_commands(CommandTable& table) {
    using std::string;
    const auto transfers = state<Transfers>;
    const auto manager = state<TunnelManager>;
    table.async("tunnel_start", tunnel_start, transfers, manager, app_handle, key<std::uint16_t>("port"),
                key<std::optional<string>>("label"));
    table.async("tunnel_stop", tunnel_stop, transfers, manager, app_handle, key<string>("id"));
    // Sync, unlike its neighbours: it only reads the manager and awaits no network call.
    table.sync("tunnel_status", tunnel_status, manager);
    table.async("tunnel_list_remote", tunnel_list_remote, transfers);
}

}  // namespace morvane::desktop::commands::tunnel
