#pragma once

#include <functional>

#include <memory>

#include <morvane/engine/engine.hpp>

namespace morvane::engine::scripting {
class ScriptEngine;
}

#include "lib/app_config.hpp"
#include "lib/command_table.hpp"
#include "lib/plugin.hpp"
#include "lib/runtime.hpp"
#include "lib/state_store.hpp"

namespace morvane::desktop {

// The assembled application without its windows: plugins, shared state, the command table
// and the built-in context. The window shell and the headless IPC tool both run on it.
class App {
public:
    // Start-up up to the event loop. Fails with the fatal start-up messages.
    // `adjust` may change the context before the plugins read it. `workers` runs the shared
    // runtime: the window's share of the machine, or a few for one headless command.
    static Result<std::unique_ptr<App>> assemble(AssetProvider assets,
                                                 const std::function<void(AppContext&)>& adjust = {},
                                                 unsigned workers = Runtime::default_workers());
    ~App();

    StateStore& state() { return state_; }
    const CommandTable& commands() const { return commands_; }
    const PluginRegistry& plugins() const { return plugins_; }
    const AppContext& context() const { return context_; }
    Runtime& runtime() { return *runtime_; }

    IpcRouter router(AppHandle& handle);

    // Runs once the configured windows exist: records the application-data folder.
    Result<void> setup_hook(AppHandle& handle);

private:
    App() = default;

    PluginRegistry plugins_;
    StateStore state_;
    CommandTable commands_;
    AppContext context_;
    // Declared last so that it stops, and its tasks end, before what they use goes away.
    std::unique_ptr<Runtime> runtime_;
};

// What every engine of the process is built with: the shared one and the short-lived ones
// of provider tests, all running scripts in the one sandbox.
engine::EngineServices engine_services(std::shared_ptr<engine::scripting::ScriptEngine> scripts);

// The nine shared state objects, in the order start-up registers them.
// The engine runs its transfers on the runtime's transport thread.
Result<void> register_shared_state(StateStore& store, Runtime& runtime);

}  // namespace morvane::desktop
