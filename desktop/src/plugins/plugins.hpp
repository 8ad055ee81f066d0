#pragma once

#include <memory>

#include "lib/plugin.hpp"

// The shell plugins, each reached by the page as "plugin:NAME|COMMAND".
namespace morvane::desktop::plugins {

std::unique_ptr<Plugin> make_opener();
std::unique_ptr<Plugin> make_clipboard();
std::unique_ptr<Plugin> make_dialog();
std::unique_ptr<Plugin> make_updater();
std::unique_ptr<Plugin> make_process();
std::unique_ptr<Plugin> make_notification();
std::unique_ptr<Plugin> make_store();
class SqlDatabases;
std::unique_ptr<Plugin> make_sql(std::shared_ptr<SqlDatabases> databases);

// The shell's core: application queries, events and windows.
std::unique_ptr<Plugin> make_app();
std::unique_ptr<Plugin> make_event();
std::unique_ptr<Plugin> make_window();
std::unique_ptr<Plugin> make_path();

}  // namespace morvane::desktop::plugins
