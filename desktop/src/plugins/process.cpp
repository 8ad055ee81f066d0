/*
 * Lets the page end or restart the app through the AppHandle; "exit" uses code 0 when the page
 * sends none, and both commands answer null if the handle's call returns.
 */
#include "plugins/plugins.hpp"

namespace morvane::desktop::plugins {
namespace {

class Process : public Plugin {
public:
    Process() : Plugin("process") {
        commands_.sync("exit", [](AppHandle& app, std::optional<int> code) {
            app.exit(code.value_or(0));
            return nullptr;
        }, app_handle, key<std::optional<int>>("code"));
        commands_.sync("restart", [](AppHandle& app) {
            app.restart();
            return nullptr;
        }, app_handle);
    }
};

}  // namespace

std::unique_ptr<Plugin> make_process() { return std::make_unique<Process>(); }

}  // namespace morvane::desktop::plugins
