// Checks the page bundle this build embedded.
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/serve_asset.hpp"
#include "lib/app_config.hpp"

using namespace morvane::desktop::assets;

namespace {

std::string entry_document() {
    return AssetProvider(embedded_assets()).get("index.html").value_or("");
}

}  // namespace

TEST(EmbeddedAssets, AreSortedUniqueAndDecompressToTheirSize) {
    const auto table = embedded_assets();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) {
                    return a.path >= b.path;
                }) == table.end());
    const AssetProvider provider(table);
    for (const auto& entry : table) {
        EXPECT_TRUE(entry.path.starts_with('/')) << entry.path;
        const auto bytes = provider.get(entry.path);
        ASSERT_TRUE(bytes) << entry.path;
        EXPECT_EQ(bytes->size(), entry.size) << entry.path;
    }
}

TEST(EmbeddedAssets, EntryDocumentCarriesTheBootScriptBeforeAnyModule) {
    const std::string html = entry_document();
    EXPECT_NE(html.find("<title>Morvane</title>"), std::string::npos);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
    const auto boot = html.find("id=\"morvane-boot\"");
    const auto first_module = html.find("rel=\"modulepreload\"");
    ASSERT_NE(boot, std::string::npos);
    ASSERT_NE(first_module, std::string::npos);
    EXPECT_LT(boot, first_module);
    for (const char* key : {"morvane-theme", "morvane-custom-theme", "morvane-settings"}) {
        EXPECT_NE(html.find(key), std::string::npos) << key;
    }
    // The page's one policy is the shell's header, which lets the boot script and the
    // framework's start script run by their hashes.
    EXPECT_EQ(html.find("http-equiv=\"content-security-policy\""), std::string::npos);
    const std::string policy = morvane::desktop::page_content_security_policy(morvane::desktop::UpdaterSettings{}, html);
    std::size_t hashes = 0;
    for (auto at = policy.find("'sha256-"); at != std::string::npos; at = policy.find("'sha256-", at + 1)) ++hashes;
    EXPECT_EQ(hashes, 2u) << policy;
}

TEST(EmbeddedAssets, VersionFileIsTheBuildStamp) {
    const auto text = AssetProvider(embedded_assets()).get("_app/version.json");
    ASSERT_TRUE(text);
    const auto version = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_TRUE(version.is_object());
    EXPECT_TRUE(version.contains("version"));
}

TEST(EmbeddedAssets, CodeEditorStaysOutOfTheModulesTheEntryDocumentLoads) {
    // A command id that only the code editor's own code registers.
    const std::string editor_marker = "editor.action.clipboardCopyAction";
    const AssetProvider provider(embedded_assets());
    const std::string html = entry_document();
    const std::regex preload(R"re(href="([^"]+)" rel="modulepreload")re");
    int preloads = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), preload), end; it != end; ++it, ++preloads) {
        const auto module = provider.get((*it)[1].str());
        ASSERT_TRUE(module) << (*it)[1];
        EXPECT_EQ(module->find(editor_marker), std::string::npos) << (*it)[1];
    }
    EXPECT_GT(preloads, 0);

    // The editor runs one worker for every language; the body view has one of its own.
    const std::string workers_dir = "/_app/immutable/workers/";
    int editor_chunks = 0, editor_workers = 0, other_workers = 0;
    for (const auto& entry : embedded_assets()) {
        if (entry.path.starts_with(workers_dir))
            ++(entry.path.starts_with(workers_dir + "editor.worker-") ? editor_workers : other_workers);
        const auto bytes = provider.get(entry.path);
        if (entry.path.ends_with(".js") && bytes->find(editor_marker) != std::string::npos) ++editor_chunks;
    }
    EXPECT_EQ(editor_chunks, 1);
    EXPECT_EQ(editor_workers, 1);
    EXPECT_EQ(other_workers, 1);
}

TEST(EmbeddedAssets, ServesModulesAsScriptsAndUnknownAddressesAsTheEntryDocument) {
    const AssetProvider provider(embedded_assets());
    const std::string html = entry_document();
    for (const auto& entry : embedded_assets()) {
        if (!entry.path.ends_with(".js")) continue;
        EXPECT_EQ(serve_asset(provider, entry.path).content_type, "text/javascript") << entry.path;
    }
    for (const char* address : {"/settings", "/index", "/?panel=3"}) {
        const auto response = serve_asset(provider, address);
        EXPECT_EQ(response.content_type, "text/html") << address;
        EXPECT_EQ(response.body, html) << address;
    }
}
