#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/call.hpp"
#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {

using schema::Error;
using schema::Result;

struct LogicalSize {
    int width = 0;
    int height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// A window to create: everything the window commands and the configuration decide.
struct WindowSpec {
    std::string label;
    std::string url;   // relative to the root of the page bundle
    std::string title;
    LogicalSize size;
    LogicalSize min_size;
    bool centred = false;
};

// A per-call channel: messages reach the page's handler in the order they were sent.
// Sending fails (false) once the page no longer listens.
class Channel {
public:
    using Sink = std::function<bool(const Json&)>;
    using Unread = std::function<std::size_t()>;
    Channel() = default;
    explicit Channel(Sink sink, Unread unread = {}) : sink_(std::move(sink)), unread_(std::move(unread)) {}
    bool send(const Json& message) const { return sink_ && sink_(message); }
    // Messages sent that the page has not taken yet, where the channel can tell; else 0.
    std::size_t unread() const { return unread_ ? unread_() : 0; }

private:
    Sink sink_;
    Unread unread_;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

// The shell's handle on the running application, as commands and plugins see it: windows,
// events, channels and paths. The window shell and the headless IPC tool implement it.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    // The labels of the open windows.
    virtual std::vector<std::string> window_labels() const { return {}; }
    // False when there is no such window or it could not take the focus.
    virtual bool focus_window(const std::string& label) = 0;
    // Marks the window as wanting the user's attention (or no longer), leaving the focus alone.
    virtual bool request_attention(const std::string& label, bool wanted) = 0;
    // The same request as a click on the window's close button.
    virtual Result<void> request_close(const std::string& label) = 0;
    // Closes the window without asking its page.
    virtual Result<void> destroy_window(const std::string& label) = 0;
    // The page of a window asked to close keeps it open (it has a question for the user first).
    virtual Result<void> keep_window_open(const std::string&) { return {}; }
    virtual std::string window_title(const std::string& label) const = 0;

    // An application event to every window, or to the one labelled `target`.
    virtual Result<void> emit(const std::string& event, const Json& payload) = 0;
    virtual Result<void> emit_to(const std::string& target, const std::string& event, const Json& payload) = 0;

    // The channel that the page created for this call under `key`.
    virtual Result<Channel> open_channel(const Call& call, std::string_view key) = 0;

    // The per-user application-data folder, when the platform names one.
    virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
    // The user's home folder (HOME when set), when there is one.
    virtual std::optional<std::filesystem::path> home_dir() const = 0;

    // Desktop services behind the plugins. A file dialog answers the chosen paths (none when
    // cancelled); a message dialog answers whether the user confirmed.
    virtual Result<std::vector<std::string>> file_dialog(const FileDialogOptions& options) = 0;
    virtual Result<bool> message_dialog(const std::string& title, const std::string& message, bool ask) = 0;
    // A question with buttons of its own: the index of the one chosen, none when dismissed.
    virtual Result<std::optional<std::size_t>> choice_dialog(const std::string&, const std::string&,
                                                             const std::vector<std::string>&) {
        return Error("no dialogs");
    }
    virtual Result<std::optional<std::string>> clipboard_text() = 0;
    virtual Result<void> open_uri(const std::string& uri) = 0;

    // Ends the application with this exit status, or restarts the program.
    virtual void exit(int status) = 0;
    virtual void restart() = 0;
};

}  // namespace morvane::desktop
