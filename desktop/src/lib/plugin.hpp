#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command_table.hpp"
#include "lib/permissions.hpp"

namespace morvane::desktop {
struct AppContext;
}

namespace morvane::desktop {

// A shell plugin: the commands the page reaches as "plugin:NAME|COMMAND", decoded and
// answered by the same table machinery as the application's commands.
class Plugin {
public:
    explicit Plugin(std::string name) : name_(std::move(name)) {}
    virtual ~Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& name() const { return name_; }
    // Called once when the application is built, with the built-in context.
    virtual void initialise(const AppContext&) {}
    const CommandTable& commands() const { return commands_; }

protected:
    CommandTable commands_;

private:
    std::string name_;
};

class PluginRegistry {
public:
    void add(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
    const Plugin* find(std::string_view name) const;
    std::vector<std::string> names() const;
    void initialise(const AppContext& context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;  // in registration order
};

// Routes every call from a page: plugin commands through the permission table to their
// plugin, everything else to the application's dispatcher.
class IpcRouter {
public:
    IpcRouter(const CommandTable& commands, const PluginRegistry& plugins, const PermissionTable& permissions,
              DispatchEnv env)
        : dispatcher_(commands, env), plugins_(plugins), permissions_(permissions) {}

    // `local_origin`: the call comes from the program's own page. Calls from anywhere else are
    // refused whatever they name.
    void route(Call&& call, bool local_origin) const;

private:
    Dispatcher dispatcher_;
    const PluginRegistry& plugins_;
    const PermissionTable& permissions_;
};

}  // namespace morvane::desktop
