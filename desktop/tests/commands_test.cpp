/*
 * Sends desktop commands through the router as if from a given window, then inspects what the
 * app's test handle recorded: windows made, focused or closed, events emitted, addresses opened.
 * The optional third argument of app is the label of the calling window, and permissions are
 * decided from it. The handle's records build up during a test, so an expected list covers the
 * earlier calls of that test too.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/window.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

struct CommandsTest : ::testing::Test {
    testing::TestApp app;
};

TEST_F(CommandsTest, PanelWindowOpensOnceAndOnlyTheExactIdsGetFixedTitles) {
    EXPECT_TRUE(app("open_panel_window", {{"panelId", "response"}}).reply.ok);
    // Opening a panel that is already open focuses its window, hence one window and a single focus
    // entry below.
    EXPECT_TRUE(app("open_panel_window", {{"panelId", "response"}}).reply.ok);
    EXPECT_EQ(app.handle.windows.size(), 1u);
    EXPECT_EQ(app.handle.focused, std::vector<std::string>{"panel-response"});

    const WindowSpec& panel = app.handle.windows.at("panel-response");
    EXPECT_EQ(panel.title, "Morvane — Response");
    EXPECT_EQ(panel.url, "?panel=response");
    EXPECT_EQ(panel.size, (LogicalSize{440, 560}));
    EXPECT_EQ(panel.min_size, (LogicalSize{280, 200}));

    // Ids are case-sensitive: "Response" is a second panel with its own label and url, and its
    // title matches only because the id itself is used as the text.
    EXPECT_TRUE(app("open_panel_window", {{"panelId", "Response"}}).reply.ok);
    const WindowSpec& other = app.handle.windows.at("panel-Response");
    EXPECT_EQ(other.title, "Morvane — Response") << "the id itself is the title text";
    EXPECT_EQ(other.url, "?panel=Response");
    EXPECT_EQ(commands::window::panel_window_spec("pinboard").title, "Morvane — Pinboard");
    // The id is percent-encoded, so the & and = inside it cannot start another query parameter.
    EXPECT_EQ(commands::window::panel_window_spec("a&b=c").url, "?panel=a%26b%3Dc");
}

TEST_F(CommandsTest, ClosePanelWindowAnswersNullWithOrWithoutAWindow) {
    // With no such window the answer is still null, and the handle is not asked to close anything.
    EXPECT_EQ(app("close_panel_window", {{"panelId", "pinboard"}}).reply.value, nullptr);
    EXPECT_TRUE(app.handle.closed.empty());
    app("open_panel_window", {{"panelId", "pinboard"}});
    EXPECT_TRUE(app("close_panel_window", {{"panelId", "pinboard"}}).reply.ok);
    EXPECT_EQ(app.handle.closed, std::vector<std::string>{"panel-pinboard"});
}

TEST_F(CommandsTest, APanelWindowGoneAnyWayTellsTheOtherWindowsItsPanelIsClosed) {
    // Called directly, as there is no real window to close here. A main window's label leads to no
    // event; a panel's label has its "panel-" prefix removed to give the panel id in the payload.
    commands::window::window_closed(app.handle, "main-17");
    EXPECT_TRUE(app.handle.events.empty());
    commands::window::window_closed(app.handle, "panel-response");
    ASSERT_EQ(app.handle.events.size(), 1u);
    EXPECT_EQ(app.handle.events[0].first, "panel-closed");
    EXPECT_EQ(app.handle.events[0].second, (Json{{"panel", "response"}}));
}

TEST_F(CommandsTest, EachMainWindowGetsItsOwnLabelAndMainPermissions) {
    EXPECT_TRUE(app("open_main_window").reply.ok);
    EXPECT_TRUE(app("open_main_window").reply.ok);
    ASSERT_EQ(app.handle.windows.size(), 2u);
    for (const auto& [label, spec] : app.handle.windows) {
        EXPECT_TRUE(label.starts_with("main-"));
        // Position 5 is just past "main-", so what follows may hold digits only. Two entries in
        // the map also mean that the two labels differ.
        EXPECT_EQ(label.find_first_not_of("0123456789", 5), std::string::npos) << label;
        EXPECT_EQ(spec.title, "Morvane");
        EXPECT_EQ(spec.size, (LogicalSize{1280, 800}));
        // Permissions have to match labels generated at run time, not just the fixed label "main".
        EXPECT_TRUE(PermissionTable::compiled().check("plugin:store|get", label, true).ok());
    }
}

TEST_F(CommandsTest, ARestartAsksTheOtherMainWindowsAndNoPanel) {
    EXPECT_EQ(app("other_main_windows").reply.value, Json::array());
    ASSERT_TRUE(app.handle.create_window({"main", "index.html", "Morvane", {}, {}, true}));
    app("open_main_window");
    app("open_panel_window", {{"panelId", "response"}});
    // The window map is sorted by label, so the first key after "main" is the generated "main-"
    // one; "panel-response" sorts later.
    const std::string second = app.handle.windows.upper_bound("main")->first;
    ASSERT_TRUE(second.starts_with("main-")) << second;
    // Without a third argument the caller counts as "main", which is left out of its own answer. A
    // panel is not a main window, so the last call lists both.
    EXPECT_EQ(app("other_main_windows").reply.value, Json::array({second}));
    EXPECT_EQ(app("other_main_windows", Json::object(), second).reply.value, Json::array({"main"}));
    EXPECT_EQ(app("other_main_windows", Json::object(), "panel-response").reply.value, Json::array({"main", second}));
}

TEST_F(CommandsTest, NotificationsHaveNoNativePath) {
    for (const char* command : {"notification_status", "notification_request_permission"}) {
        auto answer = app(command);
        EXPECT_EQ(answer.reply.value.dump(), R"({"native":false,"permission":"unavailable"})");
    }
    // Sending answers false instead of failing, so a caller can tell that nothing was shown
    // without handling an error.
    EXPECT_EQ(app("notification_send", {{"title", "t"}, {"body", "b"}}).reply.value, false);
    EXPECT_EQ(app("open_notification_settings").reply.error, "Open your desktop environment's notification settings.");
}

TEST_F(CommandsTest, DockProjectsNeedIdAndName) {
    EXPECT_EQ(app("set_dock_projects", {{"projects", {{{"id", "1"}, {"name", "API"}}}}}).reply.value, nullptr);
    EXPECT_EQ(app("set_dock_projects", {{"projects", {{{"id", "1"}}}}}).reply.error,
              "invalid args `projects` for command `set_dock_projects`: key 'name' not found");
}

TEST_F(CommandsTest, UpdateInstallIsSupportedExactlyWhenAppImageIsSet) {
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(app("update_install_supported").reply.value, false);
    ::setenv("APPIMAGE", "", 1);
    // An empty value still counts: what matters is that the variable is set. It is unset again
    // afterwards because the environment is shared by the whole test process.
    EXPECT_EQ(app("update_install_supported").reply.value, true);
    ::unsetenv("APPIMAGE");
}

TEST_F(CommandsTest, ScriptDeclarationsCreateTheProjectFolder) {
    auto workspace = testing::scratch_dir("workspace");
    // The workspace has no .morvane folder yet, and the reply gives the file's path relative to
    // the workspace.
    auto answer = app("script_write_declarations", {{"workspaceDir", workspace.string()}, {"content", "declare x;"}});
    ASSERT_TRUE(answer.reply.ok) << answer.reply.error;
    EXPECT_EQ(answer.reply.value, ".morvane/morvane.d.ts");
    std::ifstream in(workspace / ".morvane" / "morvane.d.ts");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "declare x;");
}

TEST_F(CommandsTest, DeletingAProviderWhoseFileIsGoneAnswersNull) {
    auto workspace = testing::scratch_dir("workspace");
    auto auth = workspace / ".morvane" / "auth";
    std::filesystem::create_directories(auth);
    // The provider is asked for as "My API" while its file is My-API.yaml, so the delete has to
    // get from one to the other.
    std::ofstream(auth / "My-API.yaml") << "name: My API\n";
    auto args = Json{{"workspaceDir", workspace.string()}, {"name", "My API"}};
    EXPECT_EQ(app("auth_delete_provider", args).reply.value, nullptr);
    EXPECT_FALSE(std::filesystem::exists(auth / "My-API.yaml"));
    EXPECT_EQ(app("auth_delete_provider", args).reply.value, nullptr);
}

TEST_F(CommandsTest, RequestingAttentionMarksTheWindowWithoutTakingTheFocus) {
    // A value asks for attention and null withdraws the request; the handle records the withdrawal
    // as the label with a minus in front.
    EXPECT_TRUE(app("plugin:window|request_user_attention", {{"value", 1}}, "main").reply.ok);
    EXPECT_TRUE(app("plugin:window|request_user_attention", {{"value", nullptr}}, "main").reply.ok);
    EXPECT_EQ(app.handle.attention, (std::vector<std::string>{"main", "-main"}));
    EXPECT_TRUE(app.handle.focused.empty());
}

TEST_F(CommandsTest, PanelWindowsCallApplicationCommandsButNotMainOnlyPlugins) {
    EXPECT_TRUE(app("notification_status", Json::object(), "panel-response").reply.ok);
    EXPECT_EQ(app("plugin:store|get", {{"rid", 1}, {"key", "k"}}, "panel-response").reply.error,
              "Command plugin:store|get not allowed by ACL");
    EXPECT_EQ(app("plugin:app|version", Json::object(), "panel-response").reply.value, "0.1.0-preview.11");
    EXPECT_EQ(app("plugin:app|name").reply.value, "Morvane");
    // A main window asks for its own close again once its user has answered for its unsaved tabs;
    // only a panel may close without asking its page.
    EXPECT_EQ(app("plugin:window|destroy", Json::object(), "main").reply.error,
              "Command plugin:window|destroy not allowed by ACL");
    EXPECT_TRUE(app("plugin:window|close", Json::object(), "main").reply.ok);
    EXPECT_TRUE(app("plugin:window|close", Json::object(), "panel-x").reply.ok);
    EXPECT_EQ(app.handle.closed, (std::vector<std::string>{"main", "panel-x"}));
    // An unknown command is reported as not found, which differs from a known one that the calling
    // window may not use.
    EXPECT_EQ(app("plugin:tray|new").reply.error, "Command plugin:tray|new not found");
}

TEST_F(CommandsTest, AQuestionWithButtonsOfItsOwnNeedsOneAndAWindowAskedToCloseMayStayOpen) {
    // The empty list is refused before a dialog is tried; otherwise the error would be the "no
    // dialogs" of the next call.
    EXPECT_EQ(app("plugin:dialog|choose", {{"message", "m"}, {"choices", Json::array()}}, "main").reply.error,
              "a question needs at least one choice");
    // Without a desktop there is no dialog to show, and the failure says so.
    EXPECT_EQ(app("plugin:dialog|choose", {{"message", "m"}, {"choices", {"Save", "Cancel"}}}, "main").reply.error,
              "no dialogs");
    EXPECT_TRUE(app("plugin:window|keep_open", Json::object(), "main").reply.ok);
    // Only the refusal differs from the line above: the same command, from a panel's label.
    EXPECT_EQ(app("plugin:window|keep_open", Json::object(), "panel-x").reply.error,
              "Command plugin:window|keep_open not allowed by ACL");
}

TEST_F(CommandsTest, EmittedEventsGoToEveryWindowFromMainAndPanelWindows) {
    const Json payload = {{"tab", "t1"}, {"n", 2}};
    for (const char* window : {"main", "main-1700000000000000000", "panel-response"}) {
        auto answer = app("plugin:event|emit", {{"event", "tabs-changed"}, {"payload", payload}}, window);
        EXPECT_TRUE(answer.reply.ok) << window << ": " << answer.reply.error;
        EXPECT_EQ(answer.reply.value, nullptr);
    }
    // An event sent without a payload is delivered with null.
    EXPECT_TRUE(app("plugin:event|emit", {{"event", "bare"}}).reply.ok);
    using Event = std::pair<std::string, Json>;
    EXPECT_EQ(app.handle.events, (std::vector<Event>{{"tabs-changed", payload}, {"tabs-changed", payload},
                                                    {"tabs-changed", payload}, {"bare", nullptr}}));

    EXPECT_EQ(app("plugin:event|emit", {{"payload", 1}}).reply.error,
              "invalid args `event` for command `plugin:event|emit`: command plugin:event|emit missing required key "
              "event");
    // The label is "main" again, but the final argument is false, and that alone turns an allowed
    // command into a refused one.
    auto remote = testing::call(*app.router, "plugin:event|emit", {{"event", "x"}}, "main", false);
    EXPECT_EQ(remote.reply.error, "Command plugin:event|emit not allowed by ACL");
    // Neither the call without an event name nor the refused one reached the windows, so the count
    // stays at three plus one.
    EXPECT_EQ(app.handle.events.size(), 4u);
}

TEST_F(CommandsTest, OpenerRefusesAddressesOutsideItsScope) {
    EXPECT_TRUE(app("plugin:opener|open_url", {{"url", "https://example.com"}}).reply.ok);
    EXPECT_EQ(app("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).reply.error,
              "Not allowed to open url file:///etc/passwd");
    // The refused file address was never passed on to be opened.
    EXPECT_EQ(app.handle.opened_uris, std::vector<std::string>{"https://example.com"});
}

}  // namespace
}  // namespace morvane::desktop
