/*
 * Decides which window may call which plugin command, and which addresses the opener accepts. The
 * row lists below are expanded once, at the first call of `compiled`, into a map from
 * "plugin:NAME|COMMAND" to the label patterns granted it. `check` then looks a command up by its
 * exact name and compares the calling window's label with those patterns. `is_main_window` and
 * `check_opener_url` use the same glob matcher, so a change to it alters all three decisions.
 */
#include "lib/permissions.hpp"

#include <array>
#include <initializer_list>

namespace morvane::desktop {
namespace {

// Two patterns, because "main-*" needs the dash: "main" matches only the first, "main-2" only the
// second, and "mainframe" neither.
const std::vector<std::string> main_windows = {"main", "main-*"};
const std::vector<std::string> panel_windows = {"panel-*"};

// One plugin's commands within one list. The names become map keys and are looked up exactly, so a
// '*' in them would not act as a wildcard.
struct Row {
    std::string_view plugin;
    std::initializer_list<std::string_view> commands;
};

// The core's default set, granted to every window.
const std::initializer_list<Row> core_defaults = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
             "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                "title"}},
};

// Granted to main and panel windows alike. A plugin may have rows in several lists, since the
// grants are kept per command: "window" appears in all four.
const std::initializer_list<Row> both_extra = {
    {"window", {"close", "start_dragging"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
};

// A panel is refused these: for "plugin:sql|execute" from "panel-1" the entry is found, but
// neither main pattern matches the label.
const std::initializer_list<Row> main_only = {
    {"window", {"keep_open", "request_user_attention", "set_focus", "unminimize"}},
    {"clipboard-manager", {"read_text"}},
    {"dialog", {"choose", "message", "open", "save"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"process", {"exit", "restart"}},
    {"sql", {"batch", "close", "execute", "load", "select"}},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
               "save", "set", "values"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
};

// The reverse case: a main window may call "plugin:window|close" but not "plugin:window|destroy".
const std::initializer_list<Row> panel_only = {
    {"window", {"destroy"}},
};

}  // namespace

// The whole text must match, byte for byte and with case. `star` is the place of the latest '*' in
// the pattern, `mark` the place in the text up to which it has swallowed. "*ab" against "aab": the
// star first takes nothing, 'a' matches, 'b' fails on the second 'a'; the star then takes one
// character and "ab" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: linear enough for labels and URLs.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before plain equality, so that a '*' in the pattern stays a wildcard even where
        // the text holds a '*' too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the latest star swallow one more character and tries the rest of the pattern
            // again from there.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Only stars may be left over at the end of the text: "main-*" against "main" stops at the '-'
    // and fails, while "main-" passes.
    return p == pattern.size();
}

const PermissionTable& PermissionTable::compiled() {
    // A function-local static: the first caller builds it, callers on other threads wait for that,
    // and it is constant afterwards.
    static const PermissionTable table = [] {
        PermissionTable t;
        auto grant = [&](const std::initializer_list<Row>& rows, const std::vector<std::string>& windows) {
            for (const auto& row : rows)
                for (auto command : row.commands)
                    t.grants_[fmt::format("plugin:{}|{}", row.plugin, command)].push_back(Grant{windows});
        };
        // Shared commands thus get two grants, one for main and one for panel patterns; `check`
        // needs just one of them to match.
        for (const auto* windows : {&main_windows, &panel_windows}) {
            grant(core_defaults, *windows);
            grant(both_extra, *windows);
        }
        grant(main_only, main_windows);
        grant(panel_only, panel_windows);
        return t;
    }();
    return table;
}

// A foreign origin, an unknown command and a label without a grant all end in the same error.
schema::Result<void> PermissionTable::check(std::string_view command, std::string_view window,
                                            bool local_origin) const {
    if (local_origin) {
        if (auto it = grants_.find(command); it != grants_.end())
            for (const auto& grant : it->second)
                for (const auto& pattern : grant.windows)
                    if (glob_match(pattern, window)) return {};
    }
    return schema::Error::format("Command {} not allowed by ACL", command);
}

// In sorted order, as the map keeps its keys.
std::vector<std::string> PermissionTable::commands() const {
    std::vector<std::string> out;
    for (const auto& [name, grants] : grants_) out.push_back(name);
    return out;
}

bool is_main_window(std::string_view label) {
    for (const auto& pattern : main_windows)
        if (glob_match(pattern, label)) return true;
    return false;
}

schema::Result<void> check_opener_url(std::string_view url) {
    static constexpr std::array scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    for (const char* pattern : scope)
        if (glob_match(pattern, url)) return {};
    return schema::Error::format("Not allowed to open url {}{}", url, "");
}

}  // namespace morvane::desktop
