#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/assets.hpp"
#include "lib/permissions.hpp"

namespace morvane::desktop {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release;
    static Result<SemVer> parse(std::string_view text);
    // Semantic-version precedence; build metadata is not carried.
    int compare(const SemVer& other) const;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    bool allow_http = false;  // only for the automation hook's loopback feed
};

// The built-in application context: fixed when the program is built, immutable at run time.
struct AppContext {
    PackageInfo package;
    SemVer version;
    std::string identifier;
    std::string dev_server;  // used only by development builds, which this is not
    WindowSpec main_window;
    UpdaterSettings updater;
    const PermissionTable* permissions = nullptr;
    AssetProvider assets;
};

inline constexpr const char* product_name = "Morvane";
inline constexpr const char* app_version = "0.1.0-preview.11";
inline constexpr const char* app_identifier = "dev.morvane.app";

// Builds the context around the asset provider that start-up prepared.
Result<AppContext> build_context(AssetProvider assets);

// The updater's settings as the configuration carries them: {"endpoints": [...], "pubkey": "..."}.
Json updater_settings_json(const UpdaterSettings& settings);

// Under automation only: MORVANE_TEST_UPDATE_FEED and MORVANE_TEST_UPDATE_PUBKEY put a test's
// own feed address (which may be plain HTTP on loopback) and key in place of the built-in ones.
void apply_test_update_feed(UpdaterSettings& settings);

// Runs `build` on a thread with an 8 MiB stack and waits for it.
Result<AppContext> build_on_large_stack(const std::function<Result<AppContext>()>& build);

}  // namespace morvane::desktop

namespace morvane::desktop {

// The platform's per-user application-data folder for this identifier (the XDG data home
// joined with it); nothing when the platform names none.
std::optional<std::filesystem::path> platform_app_data_dir(const std::string& identifier);

// The user's home folder: HOME when set, else the account's own; nothing when there is none.
std::optional<std::filesystem::path> platform_home_dir();

// The one policy every page document is served with (the built page carries none of its own):
// the bundle's own scripts and the entry document's inline ones by hash; the one outside
// address the page may fetch is the update feed. Images, styles and fonts may come over HTTP(S)
// because a response's HTML preview, in a sandboxed frame that inherits this policy, loads them
// when the user lets it; its scripts never run.
std::string page_content_security_policy(const UpdaterSettings& updater, std::string_view entry_document);

// The page's origin under the program's own scheme.
inline constexpr const char* page_scheme = "morvane";
inline constexpr const char* page_origin = "morvane://localhost";

}  // namespace morvane::desktop
