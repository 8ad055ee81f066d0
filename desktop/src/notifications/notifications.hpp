#pragma once

#include <optional>
#include <string>

#include "lib/app_handle.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::notifications {

struct NotificationStatus {
    bool native = false;
    std::string permission;
};

void to_json(Json& j, const NotificationStatus& status);

// There is no native notification path here: the page shows notifications itself.
NotificationStatus status();
bool notification_send(const std::string& title, const std::string& body, const std::optional<std::string>& target);
Result<void> open_notification_settings(AppHandle& app);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::notifications
