/*
 * Exercises the store commands against real files in the scratch data folder: load gives a
 * resource id, and the other calls name their store by it. Changes live in memory until save
 * writes them out, which the first test proves by looking for the file before and after. The
 * remaining tests cover paths, unknown ids and files that load must refuse.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "plugins/store.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

// Throws if the file is missing or is not JSON, which gtest reports as a failure of the calling
// test.
Json read_json(const std::filesystem::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

TEST(StorePlugin, GetSetDeleteAndSaveOnTheDataFolder) {
    const auto& data = testing::scratch_data_dir();
    testing::TestApp app;
    auto rid = app("plugin:store|load", {{"path", "settings.json"}}).reply.value;
    ASSERT_TRUE(rid.is_number()) << rid;
    EXPECT_EQ(app("plugin:store|load", {{"path", "settings.json"}}).reply.value, rid) << "same file, same store";
    EXPECT_EQ(app("plugin:store|get_store", {{"path", "settings.json"}}).reply.value, rid);

    // The answer is a pair of value and whether the key exists, so a missing key can be told from
    // one that holds null.
    EXPECT_EQ(app("plugin:store|get", {{"rid", rid}, {"key", "zoom"}}).reply.value, Json::parse("[null, false]"));
    EXPECT_TRUE(app("plugin:store|set", {{"rid", rid}, {"key", "zoom"}, {"value", 110}}).reply.ok);
    EXPECT_TRUE(app("plugin:store|set", {{"rid", rid}, {"key", "a"}, {"value", {{"b", 1}}}}).reply.ok);
    EXPECT_EQ(app("plugin:store|get", {{"rid", rid}, {"key", "zoom"}}).reply.value, Json::parse("[110, true]"));
    // Keys come back in the order they were set; sorted ones would put "a" first.
    EXPECT_EQ(app("plugin:store|keys", {{"rid", rid}}).reply.value, Json::parse(R"(["zoom", "a"])"));
    EXPECT_EQ(app("plugin:store|delete", {{"rid", rid}, {"key", "a"}}).reply.value, true);
    EXPECT_EQ(app("plugin:store|delete", {{"rid", rid}, {"key", "a"}}).reply.value, false);
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json")) << "nothing is written before save";

    ASSERT_TRUE(app("plugin:store|save", {{"rid", rid}}).reply.ok);
    EXPECT_EQ(read_json(data / "settings.json"), Json::parse(R"({"zoom": 110})"));

    // A later process reads what was saved.
    testing::TestApp next;
    auto again = next("plugin:store|load", {{"path", "settings.json"}}).reply.value;
    EXPECT_EQ(next("plugin:store|get", {{"rid", again}, {"key", "zoom"}}).reply.value, Json::parse("[110, true]"));
}

TEST(StorePlugin, StoreFilesStayInsideTheDataFolder) {
    testing::scratch_data_dir();
    testing::TestApp app;
    // The third path starts inside the folder but climbs out of it: a/.. is the folder itself, and
    // the next .. is its parent.
    for (const char* path : {"../outside.json", "/etc/passwd", "a/../../b.json", ""}) {
        auto answer = app("plugin:store|load", {{"path", path}});
        EXPECT_FALSE(answer.reply.ok) << path;
        EXPECT_EQ(answer.reply.error, fmt::format("store {} must be a file inside the application data folder", path));
    }
    EXPECT_EQ(app("plugin:store|get", {{"rid", 999}, {"key", "k"}}).reply.error,
              "no store is loaded under the resource id 999");
}

TEST(StorePlugin, AFileThatIsNotAJsonObjectIsReported) {
    const auto& data = testing::scratch_data_dir();
    std::ofstream(data / "broken.json") << "[1, 2";
    testing::TestApp app;
    EXPECT_EQ(app("plugin:store|load", {{"path", "broken.json"}}).reply.error,
              fmt::format("cannot read {}: the file is not a JSON object", (data / "broken.json").string()));
}

TEST(StorePlugin, AStoreFileIsNeverWaitedOnNorReadWhole) {
    const auto& data = testing::scratch_data_dir();
    // Opening a FIFO for reading normally blocks until a writer turns up, and none does here, so a
    // load that simply opened the file would hang the test.
    ASSERT_EQ(::mkfifo((data / "fifo.json").c_str(), 0600), 0);
    std::ofstream(data / "huge.json") << "{}";
    // Grows the valid "{}" to one byte over the limit. The expected error names the size, not the
    // JSON, so the size has to be checked before the content is parsed.
    std::filesystem::resize_file(data / "huge.json", plugins::max_store_file_bytes + 1);
    testing::TestApp app;
    EXPECT_EQ(app("plugin:store|load", {{"path", "fifo.json"}}).reply.error,
              fmt::format("cannot read {0}: {0} is not a regular file", (data / "fifo.json").string()));
    EXPECT_EQ(app("plugin:store|load", {{"path", "huge.json"}}).reply.error,
              fmt::format("cannot read {0}: {0} is larger than {1} bytes", (data / "huge.json").string(),
                          plugins::max_store_file_bytes));
    std::filesystem::remove(data / "fifo.json");
    std::filesystem::remove(data / "huge.json");
}

}  // namespace
}  // namespace morvane::desktop
