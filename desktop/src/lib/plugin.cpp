/*
 * Holds the lookup of plugins by name and the routing of each page call. `route` checks the
 * origin, then passes names without the "plugin:" prefix to the dispatcher; the others must pass
 * the permission table before their plugin is looked up. A refused call is answered here, and
 * otherwise the call moves on with its responder.
 */
#include "lib/plugin.hpp"

namespace morvane::desktop {

const Plugin* PluginRegistry::find(std::string_view name) const {
    for (const auto& p : plugins_)
        if (p->name() == name) return p.get();
    return nullptr;
}

std::vector<std::string> PluginRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& p : plugins_) out.push_back(p->name());
    return out;
}

void PluginRegistry::initialise(const AppContext& context) {
    for (const auto& p : plugins_) p->initialise(context);
}

void IpcRouter::route(Call&& call, bool local_origin) const {
    constexpr std::string_view prefix = "plugin:";
    if (!local_origin)
        return call.responder.answer(Reply::failure(fmt::format("Command {} not allowed by ACL", call.command)));
    if (!std::string_view(call.command).starts_with(prefix)) return dispatcher_.dispatch_or_not_found(std::move(call));

    if (auto allowed = permissions_.check(call.command, call.window, local_origin); !allowed)
        return call.responder.answer(Reply::failure(allowed.error().message));
    std::string_view rest = std::string_view(call.command).substr(prefix.size());
    auto bar = rest.find('|');
    // Without a '|' no plugin is looked up, so `bar + 1` below is computed only from a real
    // position.
    const Plugin* plugin = bar == rest.npos ? nullptr : plugins_.find(rest.substr(0, bar));
    const auto* entry = plugin ? plugin->commands().find(rest.substr(bar + 1)) : nullptr;
    if (!entry) return call.responder.answer(Reply::failure(not_found(call.command)));
    // `rest` views the command text inside `call`, so it must not be used after this move.
    entry->handler(std::move(call), dispatcher_.env());
}

}  // namespace morvane::desktop
