#include "plugins/plugins.hpp"

namespace morvane::desktop::plugins {
namespace {

// Reading only: the page writes through the web view's own clipboard interface.
class Clipboard : public Plugin {
public:
    Clipboard() : Plugin("clipboard-manager") {
        commands_.sync("read_text", [](AppHandle& app) -> Result<std::string> {
            auto text = app.clipboard_text();
            if (!text) return std::move(text).error();
            if (!*text) return Error("The clipboard holds no text.");
            return std::move(**text);
        }, app_handle);
    }
};

}  // namespace

std::unique_ptr<Plugin> make_clipboard() { return std::make_unique<Clipboard>(); }

}  // namespace morvane::desktop::plugins
