/*
 * Declares the one call that registers the cloud sync commands.
 */
#pragma once

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::sync {

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::sync
