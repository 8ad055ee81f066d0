/*
 * Stands in for the desktop in tests: window calls keep a map of open windows, and focus,
 * attention, close, event and URI requests are appended to public lists that a test reads
 * afterwards. One mutex guards the map and the lists inside the methods, since commands may call
 * from several threads. The folders and the file dialog's answer are read without it, so a test
 * sets them before running commands that use them.
 */
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/page_channel.hpp"

namespace morvane::desktop::testing {

// An application handle that records what commands ask of the windows and the desktop.
class FakeApp final : public AppHandle {
public:
    std::map<std::string, WindowSpec> windows;
    std::vector<std::string> focused, closed, opened_uris, attention;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> event_targets;  // "" for every window, per entry of `events`
    std::vector<Json> channel_messages;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> home;
    // What the file dialog answers, as if the user chose it; without one there are no dialogs.
    std::optional<std::vector<std::string>> chosen_files;
    // Mutable so that the const queries can lock it. It is not recursive: a method that forwards
    // to another, as `emit` does to `emit_to`, must not hold it.
    mutable std::mutex mutex;

    Result<void> create_window(const WindowSpec& spec) override {
        std::lock_guard lock(mutex);
        // When the label is taken, `emplace` leaves the first window's spec untouched.
        if (!windows.emplace(spec.label, spec).second) return Error::format("window {} exists", spec.label);
        return {};
    }
    bool has_window(const std::string& label) const override {
        std::lock_guard lock(mutex);
        return windows.contains(label);
    }
    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(mutex);
        std::vector<std::string> labels;
        for (const auto& [label, spec] : windows) labels.push_back(label);
        return labels;
    }
    bool focus_window(const std::string& label) override {
        std::lock_guard lock(mutex);
        // Recorded even when no such window is open; the result tells the two cases apart.
        focused.push_back(label);
        return windows.contains(label);
    }
    bool request_attention(const std::string& label, bool wanted) override {
        std::lock_guard lock(mutex);
        // A withdrawn request is recorded with a minus: `-main` for `main`.
        attention.push_back(wanted ? label : "-" + label);
        return windows.contains(label);
    }
    Result<void> request_close(const std::string& label) override {
        std::lock_guard lock(mutex);
        // Closing an unknown label is still recorded and succeeds, as erasing an absent key does
        // nothing.
        closed.push_back(label);
        windows.erase(label);
        return {};
    }
    Result<void> destroy_window(const std::string& label) override { return request_close(label); }
    std::string window_title(const std::string& label) const override {
        std::lock_guard lock(mutex);
        auto it = windows.find(label);
        return it == windows.end() ? "" : it->second.title;
    }
    Result<void> emit(const std::string& event, const Json& payload) override { return emit_to("", event, payload); }
    Result<void> emit_to(const std::string& target, const std::string& event, const Json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
        event_targets.push_back(target);
        return {};
    }
    // A call that came with a page channel uses it; any other records what is sent.
    Result<Channel> open_channel(const Call& call, std::string_view key) override {
        if (call.channel) return open_page_channel(call, key);
        // The channel keeps `this`, so the handle must outlive it. The lock is taken for each
        // message, not on opening, and messages of different keys share one list.
        return Channel([this](const Json& m) {
            std::lock_guard lock(mutex);
            channel_messages.push_back(m);
            return true;
        });
    }
    std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
    std::optional<std::filesystem::path> home_dir() const override { return home; }
    Result<std::vector<std::string>> file_dialog(const FileDialogOptions&) override {
        if (!chosen_files) return Error("no dialogs");
        // A copy, so a later dialog gets the same answer again, whatever its options.
        return *chosen_files;
    }
    Result<bool> message_dialog(const std::string&, const std::string&, bool) override { return Error("no dialogs"); }
    // Succeeds with no text, unlike `message_dialog`, which fails.
    Result<std::optional<std::string>> clipboard_text() override { return std::optional<std::string>(); }
    Result<void> open_uri(const std::string& uri) override {
        std::lock_guard lock(mutex);
        opened_uris.push_back(uri);
        return {};
    }
    // Does nothing, so that the test process lives on.
    void exit(int) override {}
    void restart() override {}
};

}  // namespace morvane::desktop::testing
