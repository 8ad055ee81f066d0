/*
 * Defines four plugins that answer page commands about the application, events, windows and file
 * paths. Each fills its command table in its constructor, pairing a name with a callable and the
 * sources of its arguments, and the make_ functions hand it out as an owned Plugin. AppInfo needs
 * initialise to run before its answers are meaningful. Event and Window act through the AppHandle
 * passed to their commands, while Path works on text alone.
 */
#include <atomic>
#include <filesystem>

#include "lib/app_config.hpp"
#include "plugins/plugins.hpp"

// The shell's core plugins: what the page asks of the application, its events and its windows.
namespace morvane::desktop::plugins {
namespace {

// The commands capture `this` and read the fields when called, so they see what initialise stores
// after construction. The object must therefore stay at one address for as long as its commands
// can run.
class AppInfo : public Plugin {
public:
    AppInfo() : Plugin("app") {
        commands_.sync("name", [this] { return package_.name; });
        commands_.sync("version", [this] { return package_.version; });
        commands_.sync("identifier", [this] { return identifier_; });
        commands_.sync("shell_version", [this] { return package_.version; });
        // The AppImage runtime sets this variable; any value counts, even an empty one.
        commands_.sync("bundle_type", [] { return std::getenv("APPIMAGE") ? "appimage" : "unknown"; });
        commands_.sync("supports_multiple_windows", [] { return true; });
        commands_.sync("register_listener", [] { return nullptr; });
        commands_.sync("remove_listener", [] { return nullptr; });
    }
    void initialise(const AppContext& context) override {
        package_ = context.package;
        identifier_ = context.identifier;
    }

private:
    PackageInfo package_;
    std::string identifier_;
};

// Every window receives every event; the page's listeners pick theirs, so listening only
// hands out an id.
class Event : public Plugin {
public:
    Event() : Plugin("event") {
        commands_.sync("emit", [](AppHandle& app, const std::string& event, const std::optional<Json>& payload) {
            // A missing payload is sent on as an explicit JSON null.
            return app.emit(event, payload.value_or(Json(nullptr)));
        }, app_handle, key<std::string>("event"), key<std::optional<Json>>("payload"));
        // "main" and {"label": "main"} reach the same window; an object without a label gives an
        // empty one.
        commands_.sync("emit_to", [](AppHandle& app, const Json& target, const std::string& event,
                                     const std::optional<Json>& payload) -> Result<void> {
            // The target is a window label, or an object naming one.
            std::string label = target.is_string() ? target.get<std::string>() : target.value("label", "");
            return app.emit_to(label, event, payload.value_or(Json(nullptr)));
        }, app_handle, key<Json>("target"), key<std::string>("event"), key<std::optional<Json>>("payload"));
        // fetch_add returns the value before the increment, so ids start at 1 and simultaneous
        // calls get different ones.
        commands_.sync("listen", [this] { return next_.fetch_add(1); });
        // No record is kept per listener, so there is nothing to undo.
        commands_.sync("unlisten", [] { return nullptr; });
    }

private:
    std::atomic<std::uint64_t> next_{1};
};

class Window : public Plugin {
public:
    Window() : Plugin("window") {
        // A command names its window by label; without one it means the calling window.
        const auto label = key<std::optional<std::string>>("label");
        // Only an absent label falls back to the caller; an empty string is used as given. The
        // lambdas below hold copies of this helper, since the constructor's locals are gone when
        // they run.
        auto target = [](const std::optional<std::string>& l, const std::string& caller) { return l.value_or(caller); };
        // The sources after each callable match its parameters by position, so both lists have to
        // change together.
        commands_.sync("close", [target](AppHandle& app, const std::optional<std::string>& l, const std::string& c) {
            return app.request_close(target(l, c));
        }, app_handle, label, calling_window);
        commands_.sync("destroy", [target](AppHandle& app, const std::optional<std::string>& l, const std::string& c) {
            return app.destroy_window(target(l, c));
        }, app_handle, label, calling_window);
        commands_.sync("keep_open", [target](AppHandle& app, const std::optional<std::string>& l, const std::string& c) {
            return app.keep_window_open(target(l, c));
        }, app_handle, label, calling_window);
        auto focus = [target](AppHandle& app, const std::optional<std::string>& l, const std::string& c) {
            app.focus_window(target(l, c));
            return nullptr;
        };
        for (const char* name : {"set_focus", "unminimize"}) commands_.sync(name, focus, app_handle, label, calling_window);
        // No value (or null) withdraws the request.
        commands_.sync("request_user_attention", [target](AppHandle& app, const std::optional<std::string>& l,
                                                          const std::optional<Json>& value, const std::string& c) {
            // Only the presence of a value is passed on, so its content makes no difference.
            app.request_attention(target(l, c), value.has_value());
            return nullptr;
        }, app_handle, label, key<std::optional<Json>>("value"), calling_window);
        commands_.sync("title", [target](AppHandle& app, const std::optional<std::string>& l, const std::string& c) {
            return app.window_title(target(l, c));
        }, app_handle, label, calling_window);
        commands_.sync("is_visible", [target](AppHandle& app, const std::optional<std::string>& l,
                                              const std::string& c) { return app.has_window(target(l, c)); },
                       app_handle, label, calling_window);
        commands_.sync("start_dragging", [] { return nullptr; });
    }
};

// These commands never look at the disk: paths need not exist, and symbolic links are not
// resolved.
class Path : public Plugin {
public:
    Path() : Plugin("path") {
        using std::filesystem::path;
        const auto p = key<std::string>("path");
        commands_.sync("join", [](const std::vector<std::string>& parts) {
            path out;
            // An absolute part discards what came before it: "a", "/b" gives "/b". Dots are
            // resolved at the end, so "a", "..", "b" gives "b".
            for (const auto& part : parts) out /= part;
            return out.lexically_normal().string();
        }, key<std::vector<std::string>>("paths"));
        commands_.sync("normalize", [](const std::string& s) { return path(s).lexically_normal().string(); }, p);
        commands_.sync("dirname", [](const std::string& s) { return path(s).parent_path().string(); }, p);
        // A trailing slash leaves no file name: "/a/b/" gives an empty string here, and "/a/b"
        // from dirname.
        commands_.sync("basename", [](const std::string& s) { return path(s).filename().string(); }, p);
        commands_.sync("extname", [](const std::string& s) {
            auto ext = path(s).extension().string();
            // Drops the dot, so "a.tar.gz" gives "gz". The check is needed because substr(1)
            // throws on an empty string, which is what ".profile" or a name without a dot yields.
            return ext.empty() ? ext : ext.substr(1);
        }, p);
        commands_.sync("is_absolute", [](const std::string& s) { return path(s).is_absolute(); }, p);
    }
};

}  // namespace

std::unique_ptr<Plugin> make_app() { return std::make_unique<AppInfo>(); }
std::unique_ptr<Plugin> make_event() { return std::make_unique<Event>(); }
std::unique_ptr<Plugin> make_window() { return std::make_unique<Window>(); }
std::unique_ptr<Plugin> make_path() { return std::make_unique<Path>(); }

}  // namespace morvane::desktop::plugins
