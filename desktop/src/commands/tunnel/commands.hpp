/*
 * Declares the tunnel commands' registration, needing only a forward-declared table.
 */
#pragma once

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::tunnel {

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::tunnel
