#include "plugins/plugins.hpp"

namespace morvane::desktop::plugins {
namespace {

// There is no native notification path on this desktop: the plugin reports no permission and
// the page falls back to the web view's notifications.
class Notification : public Plugin {
public:
    Notification() : Plugin("notification") {
        commands_.sync("is_permission_granted", [] { return false; });
        commands_.sync("request_permission", [] { return "denied"; });
        commands_.sync("permission_state", [] { return "denied"; });
        commands_.sync("notify", [] { return nullptr; });
    }
};

}  // namespace

std::unique_ptr<Plugin> make_notification() { return std::make_unique<Notification>(); }

}  // namespace morvane::desktop::plugins
