#pragma once

#include <string>

#include "lib/app_handle.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::window {

Result<void> open_main_window(AppHandle& app);
Result<void> open_panel_window(AppHandle& app, const std::string& panel_id);
Result<void> close_panel_window(AppHandle& app, const std::string& panel_id);
// The main windows open besides `caller`: each holds tabs of its own that a restart would end.
std::vector<std::string> other_main_windows(const AppHandle& app, const std::string& caller);

// A further main window: its own label, the root of the page bundle, the main window's sizes.
WindowSpec main_window_spec();

// The label, address, title and sizes of a panel's window.
WindowSpec panel_window_spec(const std::string& panel_id);

// Called by the shell once a window is gone, however it was closed: a panel's window tells the
// other windows with "panel-closed", so the panel docks again even when its page was never asked.
void window_closed(AppHandle& app, const std::string& label);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::window
