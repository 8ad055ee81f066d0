/*
 * Pins down which commands each kind of window may call and which addresses may be opened.
 * PermissionTable::check is tried from both sides: every command in the table against main and
 * panel labels, and then calls that must be refused, with their exact error text. The last tests
 * cover the opener's address schemes and matching with a star.
 */
#include <gtest/gtest.h>

#include "lib/permissions.hpp"

namespace morvane::desktop {
namespace {

// The next test only walks commands the table holds, so it would not notice one going missing.
// This count does, and has to change with the grants.
TEST(PermissionTable, HoldsEveryGrantedPluginCommand) { EXPECT_EQ(PermissionTable::compiled().size(), 147u); }

// Each window kind may call exactly its commands: everything the table grants falls into one
// of these three groups, and the check agrees for every label form.
TEST(PermissionTable, EachWindowKindCallsExactlyItsCommands) {
    const std::vector<std::string> main_only = {
        "plugin:window|keep_open", "plugin:window|request_user_attention", "plugin:window|set_focus", "plugin:window|unminimize",
        "plugin:clipboard-manager|read_text", "plugin:process|exit", "plugin:process|restart",
    };
    // Prefixes, unlike the full names above. The closing bar keeps a prefix from matching a plugin
    // whose name is merely longer.
    const std::vector<std::string> main_only_plugins = {"plugin:dialog|", "plugin:notification|", "plugin:sql|",
                                                        "plugin:store|", "plugin:updater|"};
    const std::vector<std::string> panel_only = {"plugin:window|destroy"};
    const auto& table = PermissionTable::compiled();
    for (const auto& command : table.commands()) {
        // "plugin:store|get" is main-only through its prefix. A command found in none of the lists
        // is expected to work from every label tried.
        bool main_only_command = std::find(main_only.begin(), main_only.end(), command) != main_only.end() ||
                                 std::any_of(main_only_plugins.begin(), main_only_plugins.end(),
                                             [&](const std::string& p) { return command.starts_with(p); });
        bool panel_only_command = std::find(panel_only.begin(), panel_only.end(), command) != panel_only.end();
        for (const char* label : {"main", "main-1700000000000000000"})
            EXPECT_EQ(table.check(command, label, true).ok(), !panel_only_command) << command << " from " << label;
        EXPECT_EQ(table.check(command, "panel-response", true).ok(), !main_only_command) << command;
    }
}

TEST(PermissionTable, RefusesWithTheFullCommandName) {
    const auto& table = PermissionTable::compiled();
    struct Case {
        const char* command;
        const char* window;
        bool local;
    } cases[] = {
        {"plugin:store|get", "panel-response", true},
        {"plugin:store|get", "main", false},          // not the program's own page
        {"plugin:store|get", "mainx", true},          // neither "main" nor "main-…"
        {"plugin:store|write_all", "main", true},     // not granted to anyone
        {"plugin:clipboard-manager|write_text", "main", true},
    };
    for (const auto& c : cases) {
        auto checked = table.check(c.command, c.window, c.local);
        ASSERT_FALSE(checked.ok()) << c.command << " from " << c.window;
        // The wording is the same whether the window, the page or a missing grant is the reason.
        EXPECT_EQ(checked.error().message, fmt::format("Command {} not allowed by ACL", c.command));
    }
}

TEST(OpenerScope, OpensOnlyMailTelephoneAndWebAddresses) {
    for (const char* url : {"https://example.com/a?b", "http://localhost:8080", "mailto:a@b.c", "tel:+123"})
        EXPECT_TRUE(check_opener_url(url).ok()) << url;
    for (const char* url : {"file:///etc/passwd", "ftp://example.com", "javascript:alert(1)", "HTTPS://x", "https:"}) {
        auto checked = check_opener_url(url);
        ASSERT_FALSE(checked.ok()) << url;
        EXPECT_EQ(checked.error().message, fmt::format("Not allowed to open url {}", url));
    }
}

TEST(GlobMatch, StarMatchesAnyRun) {
    // A star also matches an empty run.
    EXPECT_TRUE(glob_match("main-*", "main-"));
    EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
    // The pattern has to cover the whole text, and here no "c" is left for its end.
    EXPECT_FALSE(glob_match("a*b*c", "aXbYbZ"));
    EXPECT_FALSE(glob_match("main", "main-1"));
}

}  // namespace
}  // namespace morvane::desktop
