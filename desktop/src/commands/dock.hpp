#pragma once

#include <string>
#include <vector>

#include "lib/json.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::dock {

struct DockProject {
    std::string id;
    std::string name;
};

void from_json(const Json& j, DockProject& project);

// This desktop has no dock menu: the list is read and dropped.
void set_dock_projects(const std::vector<DockProject>& projects);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::dock
