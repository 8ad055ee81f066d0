/*
 * Fills the application's command table by passing it to each group's registration function in
 * turn. All groups share one set of names, so a name must be unique across them: CommandTable::add
 * asserts on a repeat, and the map keeps the entry that came first. The table takes no lock, so
 * registration has to be complete before another thread looks a command up.
 */
#include "lib/commands.hpp"

#include <cstdlib>

#include "commands/ai.hpp"
#include "commands/auth.hpp"
#include "commands/chains/chains.hpp"
#include "commands/collections.hpp"
#include "commands/cookies.hpp"
#include "commands/data.hpp"
#include "commands/discover.hpp"
#include "commands/dock.hpp"
#include "commands/duplex/duplex.hpp"
#include "commands/hosts.hpp"
#include "commands/import.hpp"
#include "commands/mock.hpp"
#include "commands/overlays.hpp"
#include "commands/pipeline/pipeline.hpp"
#include "commands/project_files.hpp"
#include "commands/project_trust.hpp"
#include "commands/providers.hpp"
#include "commands/request/options.hpp"
#include "commands/request/send.hpp"
#include "commands/routes.hpp"
#include "commands/scripts.hpp"
#include "commands/schema.hpp"
#include "commands/secrets.hpp"
#include "commands/sent_credentials.hpp"
#include "commands/skills.hpp"
#include "commands/spec.hpp"
#include "commands/sync/commands.hpp"
#include "commands/themes.hpp"
#include "commands/tunnel/commands.hpp"
#include "commands/window.hpp"
#include "lib/command_table.hpp"
#include "mcp/mod.hpp"
#include "notifications/notifications.hpp"

namespace morvane::desktop {

// Only an AppImage can replace itself in place; its runtime sets APPIMAGE, with any value.
bool update_install_supported() { return std::getenv("APPIMAGE") != nullptr; }

// Kept apart from the full list, so a table can be given these commands without the groups.
void register_root_commands(CommandTable& table) {
    // No parameter sources are listed, so the payload is never read and no argument error can
    // arise. The bool becomes a JSON true or false in to_reply.
    table.sync("update_install_supported", update_install_supported);
}

// A new group needs its call here; without it, its commands are answered as not found. With unique
// names the order of the calls has no effect on lookup.
void register_application_commands(CommandTable& table) {
    register_root_commands(table);
    commands::scripts::register_commands(table);
    commands::ai::register_commands(table);
    commands::auth::register_commands(table);
    commands::chains::register_commands(table);
    commands::collections::register_commands(table);
    commands::cookies::register_commands(table);
    commands::data::register_commands(table);
    commands::discover::register_commands(table);
    commands::duplex::register_commands(table);
    commands::hosts::register_commands(table);
    commands::import::register_commands(table);
    commands::mock::register_commands(table);
    commands::overlays::register_commands(table);
    commands::pipeline::register_commands(table);
    commands::project_files::register_commands(table);
    commands::project_trust::register_commands(table);
    commands::providers::register_commands(table);
    commands::request::register_commands(table);
    // The request group registers through two functions, and leaving out either one loses the
    // commands it adds.
    commands::request::register_option_commands(table);
    commands::route::register_commands(table);
    commands::schemas::register_commands(table);
    commands::secrets::register_commands(table);
    commands::sent_credentials::register_commands(table);
    commands::skills::register_commands(table);
    commands::spec::register_commands(table);
    commands::sync::register_commands(table);
    commands::themes::register_commands(table);
    commands::tunnel::register_commands(table);
    commands::window::register_commands(table);
    // These last groups sit outside the `commands` namespace but share the table, so their names
    // must not clash with those above.
    dock::register_commands(table);
    mcp::register_commands(table);
    notifications::register_commands(table);
}

}  // namespace morvane::desktop
