/*
 * Opens the desktop's file, message and choice dialogs for the page and turns what the user picks
 * into JSON. A command parses the page's loose options into FileDialogOptions, runs the dialog
 * through the AppHandle and passes a dialog failure on as an error, while a file or choice dialog
 * left without a pick answers null. Files picked in "open" are also recorded through
 * remember_picks before their paths go back, which "save" does not do.
 */
#include "lib/picked_files.hpp"
#include "plugins/plugins.hpp"
#include "secrets/data_dir.hpp"

namespace morvane::desktop::plugins {
namespace {

// Options the page leaves out arrive as a null Json, which is no object, so the defaults come back
// with only `save` set.
FileDialogOptions read_options(const Json& options, bool save) {
    FileDialogOptions out;
    out.save = save;
    if (!options.is_object()) return out;
    out.title = options.value("title", "");
    // A save dialog names a single file, so both flags stay off there whatever the page sent.
    out.directory = !save && options.value("directory", false);
    out.multiple = !save && options.value("multiple", false);
    if (auto it = options.find("defaultPath"); it != options.end() && it->is_string()) out.default_path = *it;
    if (auto it = options.find("filters"); it != options.end() && it->is_array())
        for (const auto& f : *it) {
            // Malformed entries are skipped instead of failing the dialog: extensions ["png", 5]
            // keep only "png", and a filter without an extensions array is still passed on with an
            // empty list.
            if (!f.is_object()) continue;
            FileFilter filter{f.value("name", ""), {}};
            if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
                for (const auto& e : *ext)
                    if (e.is_string()) filter.extensions.push_back(e);
            out.filters.push_back(std::move(filter));
        }
    return out;
}

// Files chosen to open are remembered for the project the page names ("project"), so a request
// of that project may send them from outside it.
Result<void> remember(const Json& options, const std::vector<std::string>& paths) {
    const std::filesystem::path* dir = commands::secrets::DATA_DIR.get();
    // With no data folder set there is nowhere to record the picks, and the dialog still succeeds.
    if (!dir) return {};
    std::string project;
    if (options.is_object())
        if (auto it = options.find("project"); it != options.end() && it->is_string()) project = *it;
    return remember_picks(*dir, project, paths);
}

// The dialogs answer paths and nothing else: what happens to the file is up to the command
// the page calls next.
class Dialog : public Plugin {
public:
    Dialog() : Plugin("dialog") {
        commands_.sync("open", [](AppHandle& app, const std::optional<Json>& options) -> Result<Json> {
            auto opts = read_options(options.value_or(Json()), false);
            auto paths = app.file_dialog(opts);
            if (!paths) return std::move(paths).error();
            if (paths->empty()) return Json(nullptr);
            // Recorded before the paths are answered: if that fails, the page gets the error and
            // no path. Picked directories are not recorded.
            if (!opts.directory)
                if (auto kept = remember(options.value_or(Json()), *paths); !kept) return std::move(kept).error();
            // With `multiple` even a single pick answers an array; without it the page gets a bare
            // string.
            if (opts.multiple) return Json(*paths);
            return Json(paths->front());
        }, app_handle, key<std::optional<Json>>("options"));
        commands_.sync("save", [](AppHandle& app, const std::optional<Json>& options) -> Result<Json> {
            auto paths = app.file_dialog(read_options(options.value_or(Json()), true));
            if (!paths) return std::move(paths).error();
            if (paths->empty()) return Json(nullptr);
            return Json(paths->front());
        }, app_handle, key<std::optional<Json>>("options"));
        commands_.sync("message", [](AppHandle& app, const std::string& message, const std::optional<std::string>& title,
                                     const std::optional<std::string>& buttons) {
            // Two-button kinds ask; a plain message only informs.
            bool ask = buttons && (*buttons == "OkCancel" || *buttons == "YesNo");
            return app.message_dialog(title.value_or("Morvane"), message, ask);
        }, app_handle, key<std::string>("message"), key<std::optional<std::string>>("title"),
           key<std::optional<std::string>>("buttons"));
        commands_.sync("choose", [](AppHandle& app, const std::string& message, const std::optional<std::string>& title,
                                    const std::vector<std::string>& choices) -> Result<Json> {
            if (choices.empty()) return Error("a question needs at least one choice");
            auto chosen = app.choice_dialog(title.value_or("Morvane"), message, choices);
            if (!chosen) return std::move(chosen).error();
            // The outer result carries a failure, the inner optional the choice; an empty optional
            // becomes null.
            return *chosen ? Json(**chosen) : Json(nullptr);
        }, app_handle, key<std::string>("message"), key<std::optional<std::string>>("title"),
           key<std::vector<std::string>>("choices"));
    }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog() { return std::make_unique<Dialog>(); }

}  // namespace morvane::desktop::plugins
