/*
 * Gives the page its cookie commands as thin lambdas that forward to the engine taken from the
 * table's state, so no cookie is held here.
 */
#include "commands/cookies.hpp"

#include <morvane/engine/engine.hpp>

#include "lib/command_table.hpp"

namespace morvane::desktop::commands::cookies {

void register_commands(CommandTable& table) {
    table.sync("cookies_list", [](const engine::Engine& engine) { return engine::protocol::write_json(engine.cookies()); },
               state<engine::Engine>);
    // Domain, path and name together identify a cookie; the same name under another path is a
    // different one.
    table.sync("cookie_delete", [](engine::Engine& engine, const std::string& domain, const std::string& path,
                                   const std::string& name) { return engine.remove_cookie(domain, path, name); },
               state<engine::Engine>, key<std::string>("domain"), key<std::string>("path"), key<std::string>("name"));
    table.sync("cookies_clear", [](engine::Engine& engine) {
        engine.clear_cookies();
        return nullptr;
    }, state<engine::Engine>);
}

}  // namespace morvane::desktop::commands::cookies
