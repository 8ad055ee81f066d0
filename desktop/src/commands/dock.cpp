/*
 * Takes the page's project list under the key "projects", where an entry must carry both an id and
 * a name, and answers null without keeping any of it.
 */
#include "commands/dock.hpp"

#include "lib/command_table.hpp"

namespace morvane::desktop::dock {

void from_json(const Json& j, DockProject& project) {
    j.at("id").get_to(project.id);
    j.at("name").get_to(project.name);
}

void set_dock_projects(const std::vector<DockProject>&) {}

void register_commands(CommandTable& table) {
    table.sync("set_dock_projects", [](const std::vector<DockProject>& projects) {
        set_dock_projects(projects);
        return nullptr;
    }, key<std::vector<DockProject>>("projects"));
}

}  // namespace morvane::desktop::dock
