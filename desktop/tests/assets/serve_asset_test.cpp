#include <gtest/gtest.h>

#include "assets/serve_asset.hpp"
#include "test_table.hpp"

using namespace morvane::desktop::assets;
using morvane::desktop::assets::testing::TestTable;

namespace {

const std::string index_html = "<!doctype html><title>Morvane</title>";
const std::string woff2 = std::string("wOF2\0\1\0\0", 8) + "font";

const TestTable& page() {
    static const TestTable table({
        {"/index.html", index_html},
        {"/about.html", "<p>about</p>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/_app/immutable/nodes/2.Bn5lONv2.js", "export const page = 2;"},
        {"/_app/immutable/assets/0.COoxsYLK.css", ":root{}"},
        {"/_app/version.json", "{\"version\":\"1\"}"},
        {"/morvane-icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/fonts/inter-latin.woff2", woff2},
        {"/fonts/blob", woff2},
        {"/notes/read me.txt", "spaces"},
        {"/caf\xC3\xA9.txt", "accent"},
    });
    return table;
}

}  // namespace

TEST(ServeAsset, AnswersFilesAndFallsBackToTheEntryDocument) {
    const AssetProvider provider(page().entries());
    struct Case { const char* request; const char* type; std::string body; } cases[] = {
        {"", "text/html", index_html},
        {"/", "text/html", index_html},
        {"/_app/immutable/nodes/2.Bn5lONv2.js", "text/javascript", "export const page = 2;"},
        {"/_app/immutable/nodes/2.Bn5lONv2.js?v=3", "text/javascript", "export const page = 2;"},
        {"/about", "text/html", "<p>about</p>"},                  // path.html
        {"/docs", "text/html", "<p>docs</p>"},                    // path/index.html
        {"/docs/", "text/html", "<p>docs</p>"},                   // one trailing slash dropped
        {"/settings", "text/html", index_html},
        {"/index", "text/html", index_html},
        {"/?panel=7", "text/html", index_html},                   // a panel window's address
        {"/notes/read%20me.txt", "text/plain", "spaces"},
        {"/caf%C3%A9.txt", "text/plain", "accent"},
        {"/_app/version.json", "application/json", "{\"version\":\"1\"}"},
        {"/_app/immutable/assets/0.COoxsYLK.css", "text/css", ":root{}"},
    };
    for (const auto& c : cases) {
        const AssetResponse response = serve_asset(provider, c.request);
        EXPECT_EQ(response.status, 200) << c.request;
        EXPECT_EQ(response.content_type, c.type) << c.request;
        EXPECT_EQ(response.body, c.body) << c.request;
    }
}

TEST(ServeAsset, TypesBySvgNameThenSignatureThenAskedForExtension) {
    const AssetProvider provider(page().entries());
    struct Case { const char* request; const char* type; } cases[] = {
        {"/morvane-icon.svg", "image/svg+xml"},
        {"/fonts/inter-latin.woff2", "font/woff2"},
        {"/fonts/blob", "font/woff2"},           // the signature names a type without an extension
        {"/missing.css", "text/css"},            // the entry document, typed by the asked-for path
        {"/weird.unknownext", "text/html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serve_asset(provider, c.request).content_type, c.type) << c.request;
    }
}

TEST(ServeAsset, FailsWith500WhenEvenTheEntryDocumentIsMissing) {
    const TestTable table({{"/app.js", "1"}});
    const AssetProvider provider(table.entries());
    struct Case { const char* request; std::string body; } cases[] = {
        {"/settings/", "asset not found: settings"},
        {"/", "asset not found: index.html"},
        {"/%zz", "asset not found: %zz"},                  // not a percent sequence: kept
        {"/a%FFb", "asset not found: a\xEF\xBF\xBD" "b"},  // not UTF-8: replaced
    };
    for (const auto& c : cases) {
        const AssetResponse response = serve_asset(provider, c.request);
        EXPECT_EQ(response.status, 500) << c.request;
        EXPECT_EQ(response.content_type, "text/plain") << c.request;
        EXPECT_EQ(response.body, c.body) << c.request;
    }
}

TEST(AssetProvider, DecompressesAFreshCopyWithOrWithoutTheLeadingSlash) {
    const AssetProvider provider(page().entries());
    EXPECT_EQ(provider.get("/index.html"), index_html);
    EXPECT_EQ(provider.get("index.html"), index_html);
    EXPECT_EQ(provider.get("fonts/inter-latin.woff2"), woff2);
    EXPECT_EQ(provider.get("fonts"), std::nullopt);
    EXPECT_EQ(provider.get("zzz"), std::nullopt);
}

TEST(AssetProvider, TreatsADamagedEntryAsAbsent) {
    const AssetEntry damaged[] = {{"/index.html", "not brotli", 10}};
    EXPECT_EQ(AssetProvider(damaged).get("index.html"), std::nullopt);
}
