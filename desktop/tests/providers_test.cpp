/*
 * Exercises the commands that list, write and delete API providers, each kept as a YAML file in
 * the workspace's .morvane/providers folder. The fixture's write(), remove() and listed() go
 * through the app, while put() and read() touch the folder directly, so a test can plant files
 * that no command would write and check the exact bytes left behind. The folder does not exist
 * until put() or a write creates it, and two tests rely on that at their start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

struct ProviderCommandsTest : ::testing::Test {
    testing::TestApp app;
    fs::path workspace = testing::scratch_dir("providers");
    // Initialised from `workspace`, so it has to be declared after it.
    fs::path folder = workspace / ".morvane" / "providers";

    Reply write(const std::string& stem, const Json& config) {
        return app("provider_write", {{"workspaceDir", workspace.string()}, {"stem", stem}, {"config", config}}).reply;
    }
    Reply remove(const std::string& stem) {
        return app("provider_delete", {{"workspaceDir", workspace.string()}, {"stem", stem}}).reply;
    }
    Json listed() {
        auto reply = app("providers_list", {{"workspaceDir", workspace.string()}}).reply;
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.value;
    }
    // Writes the text unchecked, broken YAML included; the stream closes within the statement, so
    // the next command sees the whole file.
    void put(const std::string& file, const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(folder / file, std::ios::binary) << text;
    }
    std::string read(const std::string& file) {
        std::ifstream in(folder / file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(ProviderCommandsTest, ListingSkipsWhatIsNotAProviderAndSortsByName) {
    // A missing folder counts as an empty list, and listing must not create it.
    EXPECT_EQ(listed(), Json::array());
    EXPECT_FALSE(fs::exists(folder));

    put("b.yaml", "name: b\nurl: http://b\n");
    put("A.yml", "name: A\nurl: http://a\n");
    put("my.api.yaml", "url: http://unnamed\n");
    // The name is a number, not text, so this entry sorts with the unnamed ones. Its integer key
    // 200 has to come back as the string "200".
    put("numbered.yaml", "name: 7\nresponses: {200: ok}\n");
    put("notes.txt", "name: notes\n");
    put("a.YAML", "name: upper\n");
    put("broken.yaml", "name: [unclosed\n");
    put(".yaml", "name: hidden\n");
    fs::create_directories(folder / "x.yaml");

    Json stems = Json::array();
    // Four of the nine entries remain. Left out are the .txt file, the upper-case extension, the
    // YAML that does not parse, the file with no stem and the directory.
    for (const auto& entry : listed()) stems.push_back(entry["stem"]);
    // Files without a text name sort first, in listing order, so only their set is fixed.
    ASSERT_EQ(stems.size(), 4u);
    EXPECT_EQ(stems[2], "A");
    EXPECT_EQ(stems[3], "b");
    EXPECT_EQ((std::set<std::string>{stems[0], stems[1]}), (std::set<std::string>{"my.api", "numbered"}));
    for (const auto& entry : listed()) {
        if (entry["stem"] == "numbered") {
            EXPECT_EQ(entry["config"]["responses"]["200"], "ok");
        }
    }
}

TEST_F(ProviderCommandsTest, WritesUnderTheSlugOfTheStemAndReadsBackTheSameValue) {
    const Json config = Json::parse(R"({"id": "p1", "name": "Pets", "url": "https://pets.example/openapi.json",
        "pollMs": 5000, "auth": {"provider": "main", "rules": []}, "mock": {"faultSeed": null}})");
    // Both dots, the slash and the space each become a dash, giving `---x-y`, so the stem cannot
    // lead out of the folder.
    auto reply = write("../x y", config);
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_TRUE(fs::exists(folder / "---x-y.yaml"));
    const Json listing = listed();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["stem"], "---x-y");
    // Comparing the dumped text also shows whether the null, the empty array and the number kept
    // their form.
    EXPECT_EQ(listing[0]["config"].dump(), config.dump());

    // A config need not be an object.
    ASSERT_TRUE(write("scalar", 42).ok);
    EXPECT_EQ(read("scalar.yaml").substr(0, 2), "42");

    // A file that does not parse is not overwritten, and its bytes stay as they were.
    put("hand.yaml", "name: [unclosed\n");
    auto refused = write("hand", config);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(read("hand.yaml"), "name: [unclosed\n");
}

TEST_F(ProviderCommandsTest, AProviderKeptAsYmlIsWrittenBackThere) {
    put("s.yml", "id: s\nname: old\nurl: http://s\n");
    ASSERT_TRUE(write("s", {{"id", "s"}, {"name", "new"}, {"url", "http://s"}}).ok);
    // A second file with the other extension would give the same stem twice.
    EXPECT_FALSE(fs::exists(folder / "s.yaml"));
    EXPECT_NE(read("s.yml").find("new"), std::string::npos);
}

TEST_F(ProviderCommandsTest, DeleteRemovesBothExtensionsOfTheSluggedStem) {
    // Deleting what is not there succeeds and leaves no folder behind.
    EXPECT_TRUE(remove("nothing").ok);
    EXPECT_FALSE(fs::exists(folder));
    put("s.yaml", "name: s\n");
    put("s.yml", "name: s\n");
    put("my.api.yaml", "name: m\n");
    ASSERT_TRUE(remove("s").ok);
    // The stem is slugged to `my-api`, which matches no file, so the call succeeds and my.api.yaml
    // stays.
    ASSERT_TRUE(remove("my.api").ok);
    EXPECT_FALSE(fs::exists(folder / "s.yaml"));
    EXPECT_FALSE(fs::exists(folder / "s.yml"));
    EXPECT_TRUE(fs::exists(folder / "my.api.yaml"));
    // A directory with something in it cannot be removed like a file, and the failure has to reach
    // the reply.
    fs::create_directories(folder / "dir.yaml" / "inside");
    EXPECT_FALSE(remove("dir").ok);
}

}  // namespace
}  // namespace morvane::desktop
