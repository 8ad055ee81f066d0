#include "shell/shell.hpp"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <morvane/schema/json_text.hpp>

#include "assets/window_icon.hpp"
#include "commands/window.hpp"
#include "lib/app.hpp"
#include "lib/page_channel.hpp"
#include "shell/held_parts.hpp"
#include "shell/reply_wire.hpp"

namespace morvane::desktop {
namespace {

// The web engine's and the toolkit's settings this process set in its environment for itself and
// its web processes (see `prepare_web_engine`); a program it starts for the user does not inherit them.
std::vector<const char*>& engine_settings_set_here() {
    static std::vector<const char*> names;
    return names;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JS string of UTF-8 bytes, read in one pass by their length rather than as a C string.
JSCValue* js_string(JSCContext* js, const std::string& text) {
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    return value;
}

// The answer as a JS value: its JSON text alone, or an array of the text and its long strings,
// a held one as the path the page fetches it from. Null when a part could not be held.
JSCValue* page_value(JSCContext* js, WireReply& wire, HeldParts& held) {
    if (wire.parts.empty()) return js_string(js, wire.text);
    for (std::size_t i : wire.held) {
        wire.parts[i] = held.hold(std::move(wire.parts[i]));
        if (wire.parts[i].empty()) return nullptr;
    }
    GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
    g_ptr_array_add(items, js_string(js, wire.text));
    for (const auto& part : wire.parts) g_ptr_array_add(items, js_string(js, part));
    JSCValue* array = jsc_value_new_array_from_garray(js, items);
    g_ptr_array_unref(items);
    return array;
}

// Bytes the stream reads in place, freed with the last reference.
GBytes* owned_bytes(std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    return g_bytes_new_with_free_func(owned->data(), owned->size(), +[](gpointer data) {
        delete static_cast<std::string*>(data);
    }, owned);
}

// How long a window that was asked to close waits for its page to have heard of it.
constexpr guint page_close_bound_ms = 2000;
// The body of an async function: it settles once the page's close handlers have.
// It answers false when the page keeps the window open to ask the user something first.
constexpr const char* tell_page_of_close = "return (await window.__MORVANE_IPC__?.closeRequested?.()) !== false;";

// Without a GPU render node the web process's GL is a software rasteriser: compositing through
// it costs more memory and time than painting on the CPU.
bool has_gpu_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = found ? nullptr : g_dir_read_name(dir)) found = g_str_has_prefix(name, "renderD");
    g_dir_close(dir);
    return found;
}

// Start-up leaves freed memory behind in the allocator: the page's files decompressed to hand to the
// web view, the first calls' replies, and a little in each of the many per-thread arenas that the
// runtime's, the toolkit's and the renderer's threads made. glibc returns only the top of each heap
// by itself, so once start-up has settled the free pages are given back in one pass (about 2 MiB).
constexpr guint start_up_settled_s = 5;

gboolean return_start_up_memory(gpointer) {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

// Set by `prepare_web_engine` while the web context starts, and taken away once it has.
constexpr const char* egl_vendor_files = "__EGL_VENDOR_LIBRARY_FILENAMES";
bool& egl_vendors_hidden() {
    static bool hidden = false;
    return hidden;
}

bool is_page_uri(std::string_view uri) {
    std::string_view origin = page_origin;
    return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

class GtkShell final : public AppHandle {
public:
    GtkShell(App& app, const ShellOptions& options)
        : app_(app), router_(app.router(*this)), main_thread_(std::this_thread::get_id()),
          automation_(options.automation), gpu_(has_gpu_render_node()) {
        context_ = webkit_web_context_new();
        if (egl_vendors_hidden()) {
            g_unsetenv(egl_vendor_files);
            egl_vendors_hidden() = false;
        }
        if (automation_) {
            // Only a run started for a WebDriver session lets one take the views over.
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
        }
        webkit_web_context_register_uri_scheme(context_, page_scheme, &GtkShell::serve, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
        using assets::window_icon_size;
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(assets::window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                                   window_icon_size, window_icon_size * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
        csp_ = page_content_security_policy(app.context().updater, app.context().assets("index.html").value_or(""));
    }

    ~GtkShell() override { g_object_unref(context_); }

    int exit_status() const { return exit_status_; }

    Result<void> create_window(const WindowSpec& spec) override {
        if (windows_.contains(spec.label))
            return Error::format("cannot open the window {}: a window with that label is open", spec.label);
        auto* manager = webkit_user_content_manager_new();
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, "morvane", nullptr)) {
            g_object_unref(manager);
            return Error::format("cannot open the window {}: the page bridge did not start", spec.label);
        }
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                  manager, "is-controlled-by-automation", automation_, nullptr));
        g_object_unref(manager);  // the view holds it
        if (!gpu_)
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), spec.size.width, spec.size.height);
        GdkGeometry geometry{};
        geometry.min_width = spec.min_size.width;
        geometry.min_height = spec.min_size.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (spec.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

        auto entry =
            std::make_unique<WindowEntry>(WindowEntry{this, spec.label, GTK_WINDOW(window), view, ++last_serial_});
        auto* e = entry.get();
        g_signal_connect(manager, "script-message-with-reply-received::morvane", G_CALLBACK(&GtkShell::on_message), e);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), e);
        g_signal_connect(view, "permission-request", G_CALLBACK(&GtkShell::on_permission), e);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, WindowEntry* w) {
            gtk_widget_destroy(GTK_WIDGET(w->window));
        }), e);
        g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), e);
        // The attention a window asked for is answered once the user comes to it.
        g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWindow* w, GdkEvent*, gpointer) -> gboolean {
            gtk_window_set_urgency_hint(w, FALSE);
            return FALSE;
        }), nullptr);
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), e);
        windows_.emplace(spec.label, std::move(entry));

        std::string uri = fmt::format("{}/{}", page_origin, spec.url);
        webkit_web_view_load_uri(view, uri.c_str());
        gtk_widget_show_all(window);
        return {};
    }

    bool has_window(const std::string& label) const override { return windows_.contains(label); }

    std::vector<std::string> window_labels() const override {
        std::vector<std::string> labels;
        for (const auto& [label, w] : windows_) labels.push_back(label);
        return labels;
    }

    bool focus_window(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        gtk_window_present(it->second->window);
        return true;
    }

    bool request_attention(const std::string& label, bool wanted) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        gtk_window_set_urgency_hint(it->second->window, wanted ? TRUE : FALSE);
        return true;
    }

    Result<void> request_close(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return Error::format("there is no window {}", label);
        gtk_window_close(it->second->window);
        return {};
    }

    Result<void> destroy_window(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return Error::format("there is no window {}", label);
        gtk_widget_destroy(GTK_WIDGET(it->second->window));
        return {};
    }

    Result<void> keep_window_open(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return Error::format("there is no window {}", label);
        it->second->close_requested = false;
        ++it->second->close_attempt;  // the pending bound of that request no longer closes it
        return {};
    }

    std::string window_title(const std::string& label) const override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return {};
        const char* title = gtk_window_get_title(it->second->window);
        return title ? title : "";
    }

    Result<void> emit(const std::string& event, const Json& payload) override {
        std::string script = fmt::format("window.__MORVANE_IPC__?.event({}, {})", dump(Json(event)), dump(payload));
        on_main([this, script] {
            for (auto& [label, w] : windows_) run_script(w->view, script);
        });
        return {};
    }

    Result<void> emit_to(const std::string& target, const std::string& event, const Json& payload) override {
        std::string script = fmt::format("window.__MORVANE_IPC__?.event({}, {})", dump(Json(event)), dump(payload));
        on_main([this, target, script] {
            if (auto it = windows_.find(target); it != windows_.end()) run_script(it->second->view, script);
        });
        return {};
    }

    Result<Channel> open_channel(const Call& call, std::string_view key) override {
        return open_page_channel(call, key);
    }

    std::optional<std::filesystem::path> app_data_dir() const override {
        return platform_app_data_dir(app_.context().identifier);
    }
    std::optional<std::filesystem::path> home_dir() const override { return platform_home_dir(); }

    Result<std::vector<std::string>> file_dialog(const FileDialogOptions& options) override {
        auto action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                      : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            options.title.empty() ? nullptr : options.title.c_str(), focused_window(), action, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.default_path) {
            if (options.save) gtk_file_chooser_set_current_name(chooser, options.default_path->c_str());
            else gtk_file_chooser_set_current_folder(chooser, options.default_path->c_str());
        } else if (auto home = platform_home_dir(); home && !options.save) {
            // GTK would open on its Recent list, where a typed path does nothing.
            gtk_file_chooser_set_current_folder(chooser, home->c_str());
        }
        for (const auto& f : options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        std::vector<std::string> paths;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) {
                paths.emplace_back(static_cast<char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
        }
        g_object_unref(dialog);
        return paths;
    }

    Result<bool> message_dialog(const std::string& title, const std::string& message, bool ask) override {
        GtkWidget* dialog = gtk_message_dialog_new(focused_window(), GTK_DIALOG_MODAL,
                                                   ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                                   ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == GTK_RESPONSE_OK;
    }

    Result<std::optional<std::size_t>> choice_dialog(const std::string& title, const std::string& message,
                                                     const std::vector<std::string>& choices) override {
        GtkWidget* dialog = gtk_message_dialog_new(focused_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                   GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        for (std::size_t i = 0; i < choices.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(dialog), choices[i].c_str(), static_cast<int>(i));
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        if (response < 0 || static_cast<std::size_t>(response) >= choices.size()) return std::optional<std::size_t>();
        return std::optional<std::size_t>(static_cast<std::size_t>(response));
    }

    Result<std::optional<std::string>> clipboard_text() override {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!text) return std::optional<std::string>();
        std::string out(text);
        g_free(text);
        return std::optional<std::string>(std::move(out));
    }

    Result<void> open_uri(const std::string& uri) override {
        GError* error = nullptr;
        GAppLaunchContext* context = g_app_launch_context_new();
        for (const char* name : engine_settings_set_here()) g_app_launch_context_unsetenv(context, name);
        const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
        g_object_unref(context);
        if (!launched) {
            auto failure = Error::format("cannot open {}: {}", uri, error->message);
            g_error_free(error);
            return failure;
        }
        return {};
    }

    void exit(int status) override {
        exit_status_ = status;
        on_main([] { gtk_main_quit(); });
    }

    void restart() override {
        char self[4096];
        const char* appimage = std::getenv("APPIMAGE");
        ssize_t n = appimage ? -1 : readlink("/proc/self/exe", self, sizeof self - 1);
        std::string program = appimage ? appimage : (n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "");
        if (!program.empty()) {
            char* argv[] = {program.data(), nullptr};
            // The new process sets the thresholds again; inherited, they would count as the user's.
            char** environment = g_get_environ();
            for (const char* name : engine_settings_set_here()) environment = g_environ_unsetenv(environment, name);
            g_spawn_async(nullptr, argv, environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
            g_strfreev(environment);
        }
        exit(0);
    }

    void stop_channels() { closing_ = true; }

private:
    struct WindowEntry {
        GtkShell* shell;
        std::string label;
        GtkWindow* window;
        WebKitWebView* view;
        std::uint64_t serial;  // tells a window from a later one with the same label
        bool close_requested = false;
        std::uint64_t close_attempt = 0;
        // Read by channels on any thread: a stream for a closed window must learn it is gone.
        std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
    };

    // Names one window across callbacks that may outlive it or the shell.
    struct WindowRef {
        GtkShell* shell;
        std::weak_ptr<int> life;
        std::string label;
        std::uint64_t serial;
        std::uint64_t close_attempt = 0;
    };

    GtkWindow* focused_window() const {
        for (const auto& [label, w] : windows_)
            if (gtk_window_is_active(w->window)) return w->window;
        return windows_.empty() ? nullptr : windows_.begin()->second->window;
    }

    // The channel the page named in a call's arguments. Each message carries its index so that
    // the page can hand them on in order; the close tells it how many to wait for.
    std::shared_ptr<PageChannel> page_channel(const std::string& label, const Json& args) {
        auto id = channel_id(args);
        if (!id) return nullptr;
        auto window = windows_.find(label);
        auto open = window != windows_.end() ? window->second->open : std::make_shared<std::atomic<bool>>(false);
        // Deliveries handed on that the page has not run yet; a stream's sender waits on it.
        auto unread = std::make_shared<std::atomic<std::size_t>>(0);
        auto post = [this, life = std::weak_ptr<int>(lifetime_), label, open](std::string script, Unread counted) {
            if (life.expired() || !*open) return false;
            if (counted) ++*counted;
            on_main([this, label, script = std::move(script), counted = std::move(counted)] {
                if (auto it = windows_.find(label); it != windows_.end()) run_script(it->second->view, script, counted);
                else if (counted) --*counted;
            });
            return true;
        };
        return std::make_shared<PageChannel>(
            *id,
            [this, post, unread](std::uint64_t channel, std::uint64_t index, const Json& message) {
                if (closing_) return false;
                return post(fmt::format("window.__MORVANE_IPC__?.deliver({}, {}, {})", channel, index, dump(message)),
                            unread);
            },
            [post](std::uint64_t channel, std::uint64_t count) {
                post(fmt::format("window.__MORVANE_IPC__?.close({}, {})", channel, count), nullptr);
            },
            // A closed window takes nothing more, so nothing is left for it to read.
            [unread, open] { return *open ? unread->load() : std::size_t(0); });
    }

    using Unread = std::shared_ptr<std::atomic<std::size_t>>;

    // Runs the script in the page; `counted`, when given, goes down once the page has run it.
    static void run_script(WebKitWebView* view, const std::string& script, const Unread& counted = nullptr) {
        if (!counted) {
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            return;
        }
        auto* held = new Unread(counted);
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* object, GAsyncResult* result, gpointer data) {
                auto* counter = static_cast<Unread*>(data);
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr))
                    g_object_unref(value);
                --**counter;
                delete counter;
            },
            held);
    }

    // Runs `fn` on the GTK main thread: at once when already there, else queued in order.
    void on_main(std::function<void()> fn) {
        if (std::this_thread::get_id() == main_thread_) return fn();
        auto* task = new std::function<void()>(std::move(fn));
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        }, task, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::string_view asked = path ? path : "";
        AssetResponse asset;
        std::optional<std::string> rest;
        if (!is_page_uri(uri ? uri : "")) {
            asset = {404, "text/plain", "not found"};
        } else if (asked.starts_with(HeldParts::path_prefix)) {
            // A piece may end inside a character: the page decodes the pieces together.
            auto piece = shell->held_.next_piece(asked);
            if (piece) rest = std::to_string(piece->rest);
            asset = piece ? AssetResponse{200, "application/octet-stream", std::move(piece->bytes)}
                          : AssetResponse{404, "text/plain", "not found"};
        } else {
            asset = serve_asset(shell->app_.context().assets, asked);
        }

        const auto size = static_cast<gint64>(asset.body.size());
        GBytes* bytes = owned_bytes(std::move(asset.body));
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // With its own header list the response takes its type from the list, not the setter.
        soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin);
        soup_message_headers_append(headers, "Content-Security-Policy", shell->csp_.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (rest) {
            // The page asks for the next piece by where this one ends, before it has read this one.
            soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
            soup_message_headers_append(headers, "X-Held-Rest", rest->c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               WindowEntry* w) {
        GtkShell* shell = w->shell;
        const char* uri = webkit_web_view_get_uri(w->view);
        bool local = uri && is_page_uri(uri);

        // The page posts its call as JSON text; an object is taken as well.
        Json message;
        if (jsc_value_is_string(value)) {
            if (gchar* text = jsc_value_to_string(value)) {
                message = schema::parse_json_or_discarded(text);
                g_free(text);
            }
        } else if (gchar* text = jsc_value_to_json(value, 0)) {
            message = schema::parse_json_or_discarded(text);
            g_free(text);
        }
        Json args = message.is_object() ? message.value("args", Json::object()) : Json::object();
        if (args.is_null()) args = Json::object();
        // Taken before anything can fail, so that every channel the page named gets its close.
        auto channel = shell->page_channel(w->label, args);
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "an IPC message is {cmd, args}");
            return TRUE;
        }

        webkit_script_message_reply_ref(reply);
        auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        std::string command = message["cmd"];
        Responder responder(command, [shell, life = std::weak_ptr<int>(shell->lifetime_), reply, js](Reply answer) {
            // Tasks abandoned at exit drop their responders after the shell is gone.
            if (life.expired()) return;
            // What a written result is written from goes once its text is on its way, not before.
            const WrittenResult written = answer.written;
            // Written on the thread that answers, so that the GTK loop only hands the text over.
            shell->on_main([shell, life, reply, js, wire = wire_reply(std::move(answer))]() mutable {
                JSCValue* result = life.expired() ? nullptr : page_value(js, wire, shell->held_);
                wire = {};  // the JS value has its own copy: ours goes before the hand-over makes another
                if (life.expired()) {
                    // The page went with the shell.
                } else if (result) {
                    webkit_script_message_reply_return_value(reply, result);
                    g_object_unref(result);
                } else {
                    webkit_script_message_reply_return_error_message(reply, "The answer could not be handed to the page.");
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
        shell->router_.route(
            Call{std::move(command), std::move(args), w->label, std::move(responder), std::move(channel)}, local);
        return TRUE;
    }

    // The web view shows the bundle and nothing else; links to the outside go to the
    // desktop's browser, through the opener's scope.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     WindowEntry* w) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) return FALSE;
        if (target == "about:blank" || target.starts_with("about:srcdoc") || target.starts_with("blob:") ||
            target.starts_with("data:")) {
            // Frames the page builds for previews; never a new top-level window.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        if (webkit_navigation_action_is_user_gesture(action) && check_opener_url(target))
            (void)w->shell->open_uri(target);  // a desktop without a browser leaves the link dead
        return TRUE;
    }

    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, WindowEntry*) {
        // The page shows its notifications through the web view; nothing else is granted.
        if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) webkit_permission_request_allow(request);
        else webkit_permission_request_deny(request);
        return TRUE;
    }

    // A WebDriver session has connected: it is told who we are, and asks for its views here.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, GtkShell* shell) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, product_name);
        const SemVer& version = shell->app_.context().version;
        webkit_application_info_set_version(info, version.major, version.minor, version.patch);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_create_web_view), shell);
    }

    // The session's first view is the main window that opened at start; later ones are
    // further main windows, as the page's own command opens them.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, GtkShell* shell) {
        const std::string& first = shell->app_.context().main_window.label;
        if (!shell->main_handed_out_) {
            shell->main_handed_out_ = true;
            if (auto it = shell->windows_.find(first); it != shell->windows_.end()) return it->second->view;
        }
        WindowSpec spec = commands::window::main_window_spec();
        if (!shell->create_window(spec)) return nullptr;
        return shell->windows_.at(spec.label)->view;
    }

    // Any close request (the close button, the window commands) is first told to the page,
    // which may still have something to say, such as a panel telling the main window it is
    // gone. The window closes once the page is done, or after a bound when it does not answer.
    static gboolean on_delete(GtkWidget*, GdkEvent*, WindowEntry* w) {
        if (w->close_requested) return TRUE;
        w->close_requested = true;
        ++w->close_attempt;
        GtkShell* shell = w->shell;
        auto ref = [&] { return new WindowRef{shell, shell->lifetime_, w->label, w->serial, w->close_attempt}; };
        webkit_web_view_call_async_javascript_function(
            w->view, tell_page_of_close, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<WindowRef> ref(static_cast<WindowRef*>(data));
                // WebKit at times reports a failure for a script that did run; the bound then
                // gives the page its time all the same.
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                                         nullptr);
                if (!value) return;
                const bool kept = jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
                g_object_unref(value);
                if (kept) {
                    keep_open(*ref);
                    return;
                }
                finish_close(*ref);
            },
            ref());
        g_timeout_add_full(G_PRIORITY_DEFAULT, page_close_bound_ms, +[](gpointer data) -> gboolean {
            finish_close(*static_cast<WindowRef*>(data));
            return G_SOURCE_REMOVE;
        }, ref(), +[](gpointer data) { delete static_cast<WindowRef*>(data); });
        return TRUE;
    }

    // The window of that close request, while the request is still the window's latest.
    static WindowEntry* requested(const WindowRef& ref) {
        if (ref.life.expired()) return nullptr;
        auto it = ref.shell->windows_.find(ref.label);
        if (it == ref.shell->windows_.end() || it->second->serial != ref.serial) return nullptr;
        return it->second->close_attempt == ref.close_attempt ? it->second.get() : nullptr;
    }

    // Whichever of the page's answer and the bound comes first closes the window.
    static void finish_close(const WindowRef& ref) {
        if (WindowEntry* w = requested(ref)) gtk_widget_destroy(GTK_WIDGET(w->window));
    }

    static void keep_open(const WindowRef& ref) {
        if (WindowEntry* w = requested(ref)) (void)w->shell->keep_window_open(w->label);
    }

    static void on_destroy(GtkWidget*, WindowEntry* w) {
        GtkShell* shell = w->shell;
        *w->open = false;
        const std::string label = w->label;
        shell->windows_.erase(w->label);  // frees w
        if (shell->windows_.empty()) {
            gtk_main_quit();
            return;
        }
        commands::window::window_closed(*shell, label);
    }

    App& app_;
    IpcRouter router_;
    std::thread::id main_thread_;
    WebKitWebContext* context_ = nullptr;
    std::string csp_;
    HeldParts held_;
    std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
    std::atomic<bool> closing_{false};
    bool automation_ = false;
    bool gpu_ = false;
    bool main_handed_out_ = false;
    std::uint64_t last_serial_ = 0;
    int exit_status_ = 0;
    // Expires with the shell; answers and channel messages check it before touching the shell.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// A value the user set stays.
void set_unless_user_did(const char* name, const char* value) {
    if (g_getenv(name)) return;
    g_setenv(name, value, TRUE);
    engine_settings_set_here().push_back(name);
}

}  // namespace

void prepare_web_engine() {
    // The page's start-up code runs each function a few hundred times at most: compiled at the
    // engine's usual thresholds, it leaves the compilers' code and work memory in the web process
    // for good (at idle about 3 MiB of its own memory, 5 with the compilers' code pages). Higher
    // thresholds keep start-up code interpreted, while a long task (a large reply) still reaches
    // them within its first milliseconds. The framework's own functions pass a few thousand calls
    // at start: at 2000 they were still compiled, another 1 MiB.
    static constexpr std::pair<const char*, const char*> thresholds[] = {
        {"JSC_thresholdForJITAfterWarmUp", "10000"},         {"JSC_thresholdForJITSoon", "10000"},
        {"JSC_thresholdForOptimizeAfterWarmUp", "10000"},    {"JSC_thresholdForOptimizeAfterLongWarmUp", "10000"},
        {"JSC_thresholdForOptimizeSoon", "10000"},
    };
    for (const auto& [name, value] : thresholds) set_unless_user_did(name, value);
    // Without a GPU the page is painted on the CPU (see `create_window`), yet the web view's check
    // that the toolkit can draw with GL brings up a software GL context in this process and keeps
    // it: the rasteriser's two pools of a thread per core and their memory, about 2 MiB at idle.
    // With GL off in the toolkit the check fails at once and the view paints as it would anyway.
    if (has_gpu_render_node()) return;
    set_unless_user_did("GDK_GL", "disable");
    // The web context opens an EGL display in this process as it starts, which without a GPU loads
    // the software GL driver and the compiler library it links: some 20 MiB of code and 8 MiB of
    // their relocated data, for a process that never draws with GL (the web process paints the
    // view). With no EGL vendor listed the display fails at once. The list is set here, before
    // other threads start, and taken away as soon as the context exists: the web processes start
    // after that and need their display.
    if (!g_getenv(egl_vendor_files)) {
        g_setenv(egl_vendor_files, "/dev/null", TRUE);
        egl_vendors_hidden() = true;
    }
}

int run_shell(App& app, const ShellOptions& options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr,
                     "Morvane needs a graphical display: no X11 or Wayland display could be opened "
                     "(DISPLAY and WAYLAND_DISPLAY name none that answers).\n");
        return 1;
    }
    // GTK took the user's locale; numbers are read and written with a point whatever it is,
    // here and in every library the process calls.
    std::setlocale(LC_NUMERIC, "C");
    GtkShell shell(app, options);
    if (auto opened = shell.create_window(app.context().main_window); !opened) {
        std::fprintf(stderr, "Failed to setup app: %s\n", opened.error().message.c_str());
        return 1;
    }
    if (auto setup = app.setup_hook(shell); !setup) {
        std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().message.c_str());
        return 1;
    }
    g_timeout_add_seconds(start_up_settled_s, &return_start_up_memory, nullptr);
    gtk_main();
    // Tasks still running answer into the shell: end them while it exists.
    shell.stop_channels();
    app.runtime().stop();
    return shell.exit_status();
}

}  // namespace morvane::desktop
