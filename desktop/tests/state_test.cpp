/*
 * Checks parts of the desktop library one by one: state registration, the write-once data folder,
 * the built-in context, the page policy, version ordering and asset lookup. Each test builds its
 * own inputs. Error texts, the window's settings and the version are matched literally, so
 * changing one of them means changing it here too.
 */
#include <gtest/gtest.h>

#include "lib/app.hpp"
#include "lib/app_config.hpp"
#include "secrets/data_dir.hpp"
#include "lib/shared_state.hpp"

namespace morvane::desktop {
namespace {

TEST(SharedState, RegistersTheNineObjectsOnceAndRefusesASecondRegistration) {
    Runtime runtime{1};
    StateStore store;
    ASSERT_TRUE(register_shared_state(store, runtime).ok());
    EXPECT_NE(store.find<Engine>(), nullptr);
    EXPECT_NE(store.find<Published>(), nullptr);
    EXPECT_EQ(store.find<Bridge>()->approval_timeout(), std::chrono::milliseconds(120000));

    // The store already holds these types, so the repeat fails, and the error names `Engine`.
    auto again = register_shared_state(store, runtime);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "state for type 'morvane::engine::Engine' is already being managed");
    // The runtime stops first, so that no work on it can still reach an object the store is
    // letting go.
    runtime.stop();
    store.clear();
}

TEST(DataDir, KeepsTheFirstFolderItWasGiven) {
    commands::secrets::DataDir dir;
    EXPECT_FALSE(dir.get());
    EXPECT_TRUE(dir.set("/first"));
    EXPECT_FALSE(dir.set("/second"));
    ASSERT_TRUE(dir.get());
    EXPECT_EQ(*dir.get(), std::filesystem::path("/first"));
}

TEST(AppContext, CarriesTheBuiltInConfiguration) {
    auto ctx = build_on_large_stack([] { return build_context(embedded_assets()); });
    ASSERT_TRUE(ctx.ok()) << ctx.error().message;
    EXPECT_EQ(ctx->package.name, "Morvane");
    EXPECT_EQ(ctx->package.version, "0.1.0-preview.11");
    EXPECT_EQ(ctx->version.pre_release, "preview.11");
    const WindowSpec& w = ctx->main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Morvane");
    EXPECT_EQ(w.size, (LogicalSize{1280, 800}));
    EXPECT_EQ(w.min_size, (LogicalSize{940, 640}));
    EXPECT_TRUE(w.centred);
    Json updater = updater_settings_json(ctx->updater);
    EXPECT_EQ(updater.begin().key(), "endpoints");
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/latest.json"));
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(AppContext, BuildsOnePagePolicyWithTheInlineScriptsByHashAndMediaFromBlobs) {
    UpdaterSettings updater;
    // Only the origin of this address reaches `connect-src`: the path `/feed/latest.json` is
    // dropped.
    updater.endpoints = {"https://updates.example.test/feed/latest.json"};
    const std::string policy = page_content_security_policy(
        updater, "<head><script id=\"boot\">a()</script><script type=\"module\" src=\"/x.js\"></script></head>");
    // Only the inline script is hashed, over the text between its tags, here `a()`; the one with a
    // `src` falls under `'self'`. The semicolon straight after the hash shows that no further
    // source follows. Editing `a()` needs a new hash.
    EXPECT_NE(policy.find("script-src 'self' 'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4=';"), std::string::npos)
        << policy;
    for (const char* directive : {"media-src 'self' data: blob:;", "img-src 'self' data: blob: http: https:;",
                                  "connect-src 'self' https://updates.example.test;"})
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
}

TEST(SemVer, OrdersPreReleasesBeforeTheirRelease) {
    auto v = [](const char* text) { return *SemVer::parse(text); };
    // Numeric parts compare as numbers: 9 is below 11, though as text `9` would come after `11`.
    EXPECT_LT(v("0.1.0-preview.9").compare(v("0.1.0-preview.11")), 0);
    EXPECT_LT(v("0.1.0-preview.11").compare(v("0.1.0")), 0);
    EXPECT_LT(v("0.1.0").compare(v("0.2.0-alpha")), 0);
    EXPECT_EQ(v("1.2.3+build").compare(v("1.2.3")), 0);
    // In turn: no patch number, a leading zero, an empty pre-release, letters for numbers, no
    // text.
    for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "a.b.c", ""}) EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
}

TEST(Assets, ServesTheEntryDocumentForAnyAddressThatNamesNoFile) {
    // Paths arrive without the leading slash and already decoded: `/a%20b.css` is looked up as `a
    // b.css`.
    AssetProvider assets = [](std::string_view path) -> std::optional<std::string> {
        if (path == "index.html") return "<html>entry</html>";
        if (path == "app.js") return "js";
        if (path == "docs/index.html") return "docs";
        if (path == "a b.css") return "css";
        return std::nullopt;
    };
    // `/settings` names no file and gets the entry page with status 200, while `/docs/` finds its
    // own `index.html`. The type follows the file served, not the address.
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"/", "<html>entry</html>", "text/html"},       {"", "<html>entry</html>", "text/html"},
        {"/settings", "<html>entry</html>", "text/html"}, {"/app.js", "js", "text/javascript"},
        {"/docs/", "docs", "text/html"},                {"/a%20b.css", "css", "text/css"},
    };
    for (const auto& c : cases) {
        auto r = serve_asset(assets, c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
    }
    // With not even an entry page to fall back on, the answer is 500 and names the path without
    // its slash.
    auto none = serve_asset([](std::string_view) { return std::optional<std::string>(); }, "/x");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, "asset not found: x");
}

}  // namespace
}  // namespace morvane::desktop
