#pragma once

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::cookies {

// cookies_list, cookie_delete and cookies_clear over the engine's shared jar.
void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::cookies
