/*
 * Opens, focuses, closes and lists the app's windows, telling their kinds apart by label. A
 * panel's label is "panel-" and its id, so each panel has at most one window and the id can be
 * read back from the label when the window closes. Main windows get a label made from the clock,
 * so each call opens a further one.
 */
#include "commands/window.hpp"

#include <chrono>
#include <cstdint>

#include "lib/app_config.hpp"
#include "lib/permissions.hpp"
#include "lib/command_table.hpp"

namespace morvane::desktop::commands::window {
namespace {

constexpr LogicalSize main_size{1280, 800}, main_min{940, 640};
constexpr LogicalSize panel_size{440, 560}, panel_min{280, 200};

// An id without a title of its own is shown as it is.
std::string panel_title(const std::string& panel_id) {
    if (panel_id == "response") return "Response";
    if (panel_id == "pinboard") return "Pinboard";
    return panel_id;
}

// The panel id goes into a query string: anything beyond the unreserved characters is
// escaped so that an id cannot end the value or add parameters.
std::string query_escape(std::string_view text) {
    std::string out;
    // Works byte by byte, unsigned so that bytes above 127 give two hex digits: "a&b" becomes
    // "a%26b", and "é", two bytes in UTF-8, becomes "%C3%A9".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~';
        if (unreserved) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::uint64_t nanoseconds_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned conversion would turn
    // into a huge number.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

WindowSpec main_window_spec() {
    return {fmt::format("main-{}", nanoseconds_since_epoch()), "", product_name, main_size, main_min, false};
}

Result<void> open_main_window(AppHandle& app) { return app.create_window(main_window_spec()); }

// Only the address holds the escaped id. The label keeps it raw, because close_panel_window builds
// the same label and window_closed sends the rest of it as the id.
WindowSpec panel_window_spec(const std::string& panel_id) {
    return {"panel-" + panel_id, "?panel=" + query_escape(panel_id), fmt::format("Morvane — {}", panel_title(panel_id)),
            panel_size, panel_min, false};
}

Result<void> open_panel_window(AppHandle& app, const std::string& panel_id) {
    WindowSpec spec = panel_window_spec(panel_id);
    if (app.has_window(spec.label)) {
        app.focus_window(spec.label);  // a failed focus changes nothing for the page
        return {};
    }
    return app.create_window(spec);
}

// Closing a panel that has no window is a success, so the page need not check first.
Result<void> close_panel_window(AppHandle& app, const std::string& panel_id) {
    const std::string label = "panel-" + panel_id;
    if (!app.has_window(label)) return {};
    return app.request_close(label);
}

std::vector<std::string> other_main_windows(const AppHandle& app, const std::string& caller) {
    std::vector<std::string> out;
    for (std::string& label : app.window_labels())
        if (label != caller && is_main_window(label)) out.push_back(std::move(label));
    return out;
}

// "panel-response" sends {"panel": "response"}; a label without the prefix, such as a main
// window's, sends nothing.
void window_closed(AppHandle& app, const std::string& label) {
    constexpr std::string_view prefix = "panel-";
    if (!label.starts_with(prefix)) return;
    (void)app.emit("panel-closed", Json{{"panel", label.substr(prefix.size())}});  // nothing to do if it fails
}

void register_commands(CommandTable& table) {
    table.sync("open_panel_window", open_panel_window, app_handle, key<std::string>("panelId"));
    table.sync("close_panel_window", close_panel_window, app_handle, key<std::string>("panelId"));
    table.sync("open_main_window", open_main_window, app_handle);
    // The caller is taken from the window making the call, not from a page argument.
    table.sync("other_main_windows", other_main_windows, app_handle, calling_window);
}

}  // namespace morvane::desktop::commands::window
