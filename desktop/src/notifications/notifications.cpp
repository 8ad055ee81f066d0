/*
 * Answers the notification commands with fixed replies: the status is never native, sending
 * reports false, and opening the settings returns an error whose text tells the user what to do
 * instead.
 */
#include "notifications/notifications.hpp"

#include "lib/command_table.hpp"

namespace morvane::desktop::notifications {

void to_json(Json& j, const NotificationStatus& status) {
    j = Json::object();
    j["native"] = status.native;
    j["permission"] = status.permission;
}

NotificationStatus status() { return {false, "unavailable"}; }

bool notification_send(const std::string&, const std::string&, const std::optional<std::string>&) { return false; }

Result<void> open_notification_settings(AppHandle&) {
    return Error("Open your desktop environment's notification settings.");
}

void register_commands(CommandTable& table) {
    table.sync("open_notification_settings", open_notification_settings, app_handle);
    table.sync("notification_send", notification_send, key<std::string>("title"), key<std::string>("body"),
               key<std::optional<std::string>>("target"));
    // One task serves both commands below, so asking for permission prompts nobody and returns the
    // same "unavailable" status as a plain query.
    auto status_task = []() -> asio::awaitable<NotificationStatus> { co_return status(); };
    table.async("notification_request_permission", status_task);
    table.async("notification_status", status_task);
}

}  // namespace morvane::desktop::notifications
