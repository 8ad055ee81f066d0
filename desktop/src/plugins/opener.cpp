/*
 * Hands web addresses and folders from the page to the desktop's URI opener. A URL must pass
 * check_opener_url first, while a path must be absolute and is turned into a file URI.
 */
#include <filesystem>

#include "lib/permissions.hpp"
#include "plugins/plugins.hpp"

namespace morvane::desktop::plugins {
namespace {

std::string file_uri(const std::filesystem::path& path) {
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("/-_.~").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

class Opener : public Plugin {
public:
    Opener() : Plugin("opener") {
        commands_.sync("open_url", [](AppHandle& app, const std::string& url) -> Result<void> {
            if (auto allowed = check_opener_url(url); !allowed) return allowed;
            return app.open_uri(url);
        }, app_handle, key<std::string>("url"));
        // Shows the folder that holds the item; the file manager picks how.
        commands_.sync("reveal_item_in_dir", [](AppHandle& app, const std::string& path) -> Result<void> {
            std::filesystem::path item(path);
            if (!item.is_absolute()) return Error::format("cannot reveal {}: the path is not absolute", path);
            // Opens the parent, not the item: "/home/docs/a.txt" opens "/home/docs".
            return app.open_uri(file_uri(item.parent_path()));
        }, app_handle, key<std::string>("path"));
    }
};

}  // namespace

std::unique_ptr<Plugin> make_opener() { return std::make_unique<Opener>(); }

}  // namespace morvane::desktop::plugins
