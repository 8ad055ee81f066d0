/*
 * Checks that text starting with a UTF-8 byte order mark is read as if the mark were absent. Each
 * kind of workspace document is written with the mark in front and read back through its listing,
 * and one collection is also read by path. Gateway configurations are covered separately, because
 * they arrive as a string inside the command arguments and not as a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "commands/auth.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view bom = "\xEF\xBB\xBF";

struct ByteOrderMarkTest : ::testing::Test {
    testing::TestApp app;
    fs::path workspace = testing::scratch_dir("bom");

    // Puts the mark before `text`, so callers pass plain content. Binary mode keeps the three
    // bytes and the line ends unchanged.
    void put(const fs::path& relative, std::string_view text) {
        fs::create_directories((workspace / relative).parent_path());
        std::ofstream(workspace / relative, std::ios::binary) << bom << text;
    }
    // The names of the rows a listing command gives, under `key`.
    std::vector<std::string> listed(const std::string& command, const Json& args, const std::string& key) {
        auto reply = app(command, args).reply;
        EXPECT_TRUE(reply.ok) << command << ": " << reply.error;
        std::vector<std::string> names;
        // Needs `key` as a string in every row: the row is const, so operator[] cannot insert a
        // missing key.
        for (const Json& row : reply.value) names.push_back(row[key].get<std::string>());
        return names;
    }
};

TEST_F(ByteOrderMarkTest, EveryDocumentReadsWithALeadingMark) {
    const Json at_workspace = {{"workspaceDir", workspace.string()}};
    using Names = std::vector<std::string>;
    struct Case {
        std::string kind;
        fs::path file;
        std::string text;
        std::function<Names()> read;
    };
    // The readers only run in the loop below, after their file has been written. Providers are
    // loaded by a direct function call, the others through commands.
    const Case cases[] = {
        {"collection", "c.yaml", "formatVersion: 2\nname: bookshop\n",
         [&] { return listed("list_collections", {{"dir", workspace.string()}}, "name"); }},
        {"route matcher", ".morvane/route-matchers/m.yaml", "name: gateway\nkind: kong\nconfig: ''\n",
         [&] { return listed("route_matchers_list", at_workspace, "name"); }},
        {"auth provider", ".morvane/auth/p.yaml", "name: login\nkind: script\n",
         [&] {
             Names names;
             for (const auto& provider : commands::auth::load_providers(workspace.string())) names.push_back(provider.name);
             return names;
         }},
        {"overlay", ".morvane/overlays/o.yaml", "GET /a:\n  baseSignature: s\n",
         [&] { return listed("overlays_list", at_workspace, "stem"); }},
        {"theme (JSON)", ".morvane/themes/t.json", R"({"id": "dusk", "label": "Dusk", "dark": true, "tokens": {}})",
         [&] { return listed("themes_list", at_workspace, "id"); }},
    };
    // Matched to `cases` by index, so both arrays must keep the same order. The overlay is listed
    // by its file stem, hence "o" for o.yaml.
    const Names expected[] = {{"bookshop"}, {"gateway"}, {"login"}, {"o"}, {"dusk"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        put(cases[i].file, cases[i].text);
        EXPECT_EQ(cases[i].read(), expected[i]) << cases[i].kind;
    }

    // Reading one collection by path is a separate command from listing them, so it is checked on
    // its own.
    auto collection = app("read_collection", {{"path", (workspace / "c.yaml").string()}}).reply;
    ASSERT_TRUE(collection.ok) << collection.error;
    EXPECT_EQ(collection.value["name"], "bookshop");

    // One configuration is JSON and the other YAML, each with exactly one route, so a count of 1
    // shows that the content after the mark was really parsed.
    const std::pair<const char*, std::string> gateways[] = {
        {"kong", R"({"services": [{"name": "users", "url": "http://u/api", "routes": [{"paths": ["/users"]}]}]})"},
        {"envoy", "static_resources:\n  listeners:\n  - filter_chains:\n    - filters:\n      - typed_config:\n"
                  "          route_config:\n            virtual_hosts:\n            - routes:\n"
                  "              - match: {prefix: /a}\n                route: {cluster: c}\n"},
    };
    for (const auto& [kind, config] : gateways) {
        // The mark is converted to a std::string first, since a string_view cannot be joined to a
        // string with `+` before C++26.
        const Json matcher = {{"name", "m"}, {"kind", kind}, {"config", std::string(bom) + config}};
        auto parsed = app("route_parse_gateway", {{"matcher", matcher}}).reply;
        ASSERT_TRUE(parsed.ok) << kind << ": " << parsed.error;
        EXPECT_EQ(parsed.value["routeCount"], 1) << kind;
    }
}

}  // namespace
}  // namespace morvane::desktop
