/*
 * Runs the route matcher commands by name through a TestApp and checks both their JSON replies and
 * the files they leave in a scratch workspace. The fixture wraps the write and list commands, so a
 * typical test writes matchers, lists them back and then looks at the folder itself. Different
 * names can map to one file, so most tests pin when a write may replace what a file holds. The
 * parse and preview tests pass the matcher in the call and use no workspace.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// folder is built from workspace, so it must stay declared after it. Only its path is formed here;
// tests that plant files create the directory themselves.
struct RouteCommandsTest : ::testing::Test {
    testing::TestApp app;
    fs::path workspace = testing::scratch_dir("workspace");
    fs::path folder = workspace / ".morvane" / "route-matchers";

    Json matcher(const std::string& name, const std::string& kind = "kong",
                 const std::string& config = "services:\n- name: users\n  url: http://u/api\n  routes:\n  - paths: [/users]\n") {
        return Json{{"name", name}, {"kind", kind}, {"config", config}};
    }
    auto write(const std::string& name) {
        return app("route_matcher_write", {{"workspaceDir", workspace.string()}, {"matcher", matcher(name)}}).reply;
    }
    // Uses EXPECT because an ASSERT macro returns void and cannot stand in a function with a
    // result. The reply's order is kept, so callers can check the sorting.
    std::vector<std::string> listed_names() {
        auto reply = app("route_matchers_list", {{"workspaceDir", workspace.string()}}).reply;
        EXPECT_TRUE(reply.ok) << reply.error;
        std::vector<std::string> names;
        for (const auto& m : reply.value) names.push_back(m["name"]);
        return names;
    }
};

TEST_F(RouteCommandsTest, WritingCreatesTheFolderAndNamesFilesBySlug) {
    EXPECT_TRUE(listed_names().empty());
    EXPECT_EQ(app("route_matcher_delete", {{"workspaceDir", workspace.string()}, {"name", "none"}}).reply.value, nullptr);
    // Each space, bracket, slash and dot becomes one dash and runs are not merged: the four
    // characters "/../" give "----", so the name cannot lead out of the folder.
    const std::pair<const char*, const char*> files[] = {{"Orders API (eu)", "Orders-API--eu-.yaml"},
                                                         {"a/../b", "a----b.yaml"}};
    for (const auto& [name, file] : files) {
        auto reply = write(name);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(fs::exists(folder / file)) << name;
    }
    // The names come back as they were written, not as slugs, so they are read from inside the
    // files.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Orders API (eu)", "a/../b"}));
    ASSERT_TRUE(write("a b").ok);
    ASSERT_TRUE(write("a b").ok);  // its own file: replaced
    // The three files are the two from the loop and a-b.yaml; the second write of "a b" added
    // none.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    EXPECT_EQ(app("route_matcher_delete", {{"workspaceDir", workspace.string()}, {"name", "a/../b"}}).reply.value, nullptr);
    EXPECT_FALSE(fs::exists(folder / "a----b.yaml"));
}

TEST_F(RouteCommandsTest, ANameWhoseFileHoldsAnotherMatcherIsRefused) {
    ASSERT_TRUE(write("a b").ok);
    // "a b" and "a-b" both map to a-b.yaml, and without the check this write would silently
    // replace the first matcher.
    auto reply = write("a-b");
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "the file a-b.yaml already holds the route matcher \"a b\"; choose another name");
    EXPECT_EQ(listed_names(), std::vector<std::string>{"a b"});
}

TEST_F(RouteCommandsTest, ARenameWithinTheFileBothNamesShareReplacesIt) {
    ASSERT_TRUE(write("a b").ok);
    ASSERT_TRUE(write("c").ok);
    const auto rename = [&](const std::string& name, const std::string& previous) {
        return app("route_matcher_write",
                   {{"workspaceDir", workspace.string()}, {"matcher", matcher(name)}, {"previousName", previous}})
            .reply;
    };
    auto renamed = rename("a-b", "a b");
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"a-b", "c"}));
    // The old name covers only the file it held: another matcher's file is still refused.
    auto refused = rename("a/b", "c");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "the file a-b.yaml already holds the route matcher \"a-b\"; choose another name");
    // The refused rename also leaves its source "c" in place.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"a-b", "c"}));
}

TEST_F(RouteCommandsTest, AFileThatDoesNotReadIsNeverSavedOver) {
    fs::create_directories(folder);
    // The first text has a key beyond name, kind and config, and the second has a list that is not
    // closed.
    for (const char* text : {"name: a\nkind: kong\nconfig: x\nextra: 1\n", "name: [a\n", ""}) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the command reads the file.
        std::ofstream(folder / "a.yaml", std::ios::binary) << text;
        auto reply = write("a");
        ASSERT_FALSE(reply.ok) << text;
        EXPECT_TRUE(reply.error.starts_with("cannot save over " + (folder / "a.yaml").string() + ": ")) << reply.error;
        EXPECT_TRUE(reply.error.ends_with("; fix or move the file first")) << reply.error;
        std::ifstream in(folder / "a.yaml", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

TEST_F(RouteCommandsTest, ANameWithoutAFileNameIsRefused) {
    auto reply = write("");
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "a route matcher needs a name before it can be saved");
    EXPECT_FALSE(fs::exists(folder / ".yaml"));
}

TEST_F(RouteCommandsTest, ListingTakesValidYamlFilesSortedByName) {
    fs::create_directories(folder / "sub.yaml");
    const std::pair<const char*, const char*> files[] = {
        {"a.yml", "name: b\nkind: kong\nconfig: x\n"}, {"b.yaml", "name: B\nkind: nginx\nconfig: x\n"},
        {"c.yaml", "name: a\nkind: envoy\nconfig: x\n"}, {"d.YAML", "name: d\nkind: kong\nconfig: x\n"},
        {"e.json", "name: e\nkind: kong\nconfig: x\n"}, {".yaml", "name: f\nkind: kong\nconfig: x\n"},
        {"g.yaml", "name: [g\n"}, {"h.yaml", "name: h\nkind: kong\nconfig: x\nextra: 1\n"},
        {"i.yaml", "name: i\nconfig: x\n"},
        {"k.yaml", ""}, {"l.yaml", "name: l\nkind: kong\nconfig: x\n---\nname: m\n"}};
    for (const auto& [file, text] : files) std::ofstream(folder / file) << text;
    std::ofstream(folder / "n.yaml", std::ios::binary) << "name: \xff\nkind: kong\nconfig: x\n";
    // Only a.yml, b.yaml and c.yaml count. They hold b, B and a, so the result follows the names
    // and not the files, with capitals before small letters.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(RouteCommandsTest, ParseGatewaySummarisesOrFails) {
    Json transcoding = matcher("m");
    // The reply still says false below, so the value is worked out from the config and not taken
    // from this field.
    transcoding["transcodes"] = true;
    auto info = app("route_parse_gateway", {{"matcher", transcoding}}).reply;
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.value.dump(), R"({"upstreams":["users"],"routeCount":1,"transcodes":false})");

    auto failed = app("route_parse_gateway", {{"matcher", matcher("m", "nginx", "server {}")}}).reply;
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "route matcher failed: nginx: no proxy_pass locations found in config");
}

TEST_F(RouteCommandsTest, PreviewGivesOneItemPerRequest) {
    const Json requests = Json::array({
        {{"name", "list"}, {"protocol", "http"}, {"method", "GET"}, {"url", "http://u/api/list?x=1"}},
        {{"name", "other"}, {"protocol", "http"}, {"method", "GET"}, {"url", "http://u/other"}},
    });
    const Json binding = {{"matcher", "ignored"}, {"gatewayUrl", "http://gw"}};
    auto reply = app("route_preview", {{"matcher", matcher("m")}, {"binding", binding}, {"requests", requests}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value.dump(),
              R"([{"name":"list","matched":true,"url":"http://gw/users/list?x=1"},)"
              R"({"name":"other","matched":false,"url":"http://u/other","note":"no gateway route matched '/other'"}])");
    auto empty = app("route_preview", {{"matcher", matcher("m")}, {"binding", binding}, {"requests", Json::array()}});
    EXPECT_EQ(empty.reply.value, Json::array());
}

}  // namespace
}  // namespace morvane::desktop
