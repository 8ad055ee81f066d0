#pragma once

namespace morvane::desktop {

class CommandTable;

// The one place where every command group adds its commands to the application's table.
void register_application_commands(CommandTable& table);

// Commands of the library root.
bool update_install_supported();
void register_root_commands(CommandTable& table);

}  // namespace morvane::desktop
