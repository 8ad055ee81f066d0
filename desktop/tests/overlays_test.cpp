/*
 * Sends the overlay_write, overlay_delete and overlays_list commands through a TestApp and checks
 * both the replies and the files left under .morvane/overlays in a scratch workspace. The
 * fixture's helpers wrap the commands, while put() goes straight to disk, so a test can plant
 * content that the write command would not produce. What is written must list back unchanged, and
 * a refused write must leave the disk as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/alias_bomb.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

struct OverlayCommandsTest : ::testing::Test {
    testing::TestApp app;
    fs::path workspace = testing::scratch_dir("overlays");
    // Built from workspace, so it has to stay declared after it.
    fs::path folder = workspace / ".morvane" / "overlays";

    Reply write(const std::string& stem, const Json& overlays) {
        return app("overlay_write", {{"workspaceDir", workspace.string()}, {"stem", stem}, {"overlays", overlays}}).reply;
    }
    Reply remove(const std::string& stem) {
        return app("overlay_delete", {{"workspaceDir", workspace.string()}, {"stem", stem}}).reply;
    }
    // Uses EXPECT because ASSERT returns without a value, which does not compile here. A failed
    // listing is recorded and the caller still gets a value.
    Json listed() {
        auto reply = app("overlays_list", {{"workspaceDir", workspace.string()}}).reply;
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.value;
    }
    // The folder must already exist, since opening the stream does not create it. The temporary
    // stream closes at the end of the statement, so the next command sees the whole file.
    void put(const std::string& file, const std::string& text) { std::ofstream(folder / file, std::ios::binary) << text; }
};

// Values that are easy to lose on the way through YAML: nulls, an empty object, a negative
// fraction, an integer beyond 32 bits, and the strings "on", "yes" and "[]", which must not come
// back as booleans or a list.
const Json edited = Json::parse(R"({
    "GET {{baseUrl}}/pets": {"baseSignature": "k3v1", "headers": {"X-Trace": "on"}, "body": null,
                             "examples": [{"name": "ok", "savedAt": 1700000000000, "status": 200,
                                           "contentType": null, "body": "[]"}]},
    "grpc pets.Pets/List": {"baseSignature": "zz9", "settings": {"timeoutMs": 1500, "insecure": true},
                            "query": {}, "score": -2.5, "note": "yes"}
})");

TEST_F(OverlayCommandsTest, WrittenOverlaysListBackUnderTheirSluggedStem) {
    EXPECT_EQ(listed(), Json::array());
    // Both dots, the slash and the space each turn into a dash, so the stem cannot climb out of
    // the folder.
    ASSERT_TRUE(write("../x y", edited).ok);
    EXPECT_TRUE(fs::exists(folder / "---x-y.yaml"));
    ASSERT_TRUE(write("3f2a-uuid", nullptr).ok);

    Json rows = listed();
    // Fixes the order for the comparisons below: '-' sorts before '3', so the slugged stem comes
    // first.
    std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a["stem"] < b["stem"]; });
    ASSERT_EQ(rows.size(), 2u);
    for (Json& row : rows) {
        EXPECT_TRUE(row["stamp"].is_string()) << row.dump();
        // The stamp's value is not predictable here, so only its type is checked before the rows
        // are compared whole.
        row.erase("stamp");
    }
    EXPECT_EQ(rows[0].dump(), Json({{"stem", "---x-y"}, {"overlays", edited}}).dump());  // key order kept too
    EXPECT_EQ(rows[1], Json({{"stem", "3f2a-uuid"}, {"overlays", nullptr}}));

    ASSERT_TRUE(write("../x y", Json::object()).ok);  // replaced in place
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(OverlayCommandsTest, ListingLeavesOutFilesItCannotRead) {
    // Creates the overlays folder as well as a directory that merely has an overlay's extension.
    fs::create_directories(folder / "dir.yaml");
    put("a.yml", "GET /a:\n  baseSignature: s\n");
    put("a.b.yaml", "{}\n");
    put("a.YAML", "{}\n");
    put("a.json", "{}\n");
    put(".yaml", "{}\n");
    put("broken.yaml", "key: [unclosed\n");
    put("twice.yaml", "k: 1\nk: 2\n");
    // The byte e9 opens a three-byte UTF-8 sequence, so the newline after it makes the text
    // invalid.
    put("latin1.yaml", "k: caf\xe9\n");
    put("laughs.yaml", engine::testing::alias_bomb("GET /c"));
    Json stems = Json::array();
    for (const Json& row : listed()) stems.push_back(row["stem"]);
    std::sort(stems.begin(), stems.end());
    // Only the last extension is cut off, so a.b.yaml gives "a.b". The single "a" comes from
    // a.yml.
    EXPECT_EQ(stems, Json::array({"a", "a.b"}));
}

TEST_F(OverlayCommandsTest, DeletingRemovesBothSpellingsAndMissingFilesAreNoError) {
    ASSERT_TRUE(remove("p").ok);  // neither the file nor the folder exists
    fs::create_directories(folder);
    put("p.yaml", "{}\n");
    put("p.yml", "{}\n");
    put("q.yaml", "{}\n");
    auto reply = remove("p");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_FALSE(fs::exists(folder / "p.yaml"));
    EXPECT_FALSE(fs::exists(folder / "p.yml"));
    EXPECT_TRUE(fs::exists(folder / "q.yaml"));
}

TEST_F(OverlayCommandsTest, AFileThatDoesNotReadIsNeverSavedOver) {
    fs::create_directories(folder);
    // One text is a syntax error and the other repeats a key.
    for (const char* text : {"GET /a: [unclosed\n", "k: 1\nk: 2\n"}) {
        put("p.yaml", text);
        auto reply = write("p", edited);
        ASSERT_FALSE(reply.ok) << text;
        EXPECT_TRUE(reply.error.starts_with("cannot save over " + (folder / "p.yaml").string() + ": ")) << reply.error;
        EXPECT_TRUE(reply.error.ends_with("; fix or move the file first")) << reply.error;
        // Reads the bytes back to show that the refused write left the file untouched.
        std::ifstream in(folder / "p.yaml", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }
}

TEST_F(OverlayCommandsTest, AStemWithoutAFileNameIsRefused) {
    auto reply = write("", edited);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "an overlay needs its API provider's id before it can be saved");
    EXPECT_FALSE(fs::exists(folder / ".yaml"));
    // Unlike a write, a delete with an empty stem succeeds.
    EXPECT_TRUE(remove("").ok);
}

TEST_F(OverlayCommandsTest, OverlaysNestedDeeperThanTheReadersAllowAreRefused) {
    auto nested = [](int depth) { return Json::parse(std::string(depth, '[') + "1" + std::string(depth, ']')); };
    // 128 levels is the deepest nesting accepted, and 129 the first refused. 5000 must end in the
    // same error.
    EXPECT_TRUE(write("fits", nested(128)).ok);
    for (int depth : {129, 5000}) {
        auto reply = write("deep", nested(depth));
        ASSERT_FALSE(reply.ok) << depth;
        EXPECT_EQ(reply.error, "cannot serialize overlays: recursion limit exceeded") << depth;
    }
    EXPECT_FALSE(fs::exists(folder / "deep.yaml"));
}

}  // namespace
}  // namespace morvane::desktop
