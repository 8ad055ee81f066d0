/*
 * Drives the dialog commands through the test app and checks, with was_picked and remember_picks,
 * which files the record in the data folder holds for a project. SetUp deletes that record before
 * each test, so a pick made in one test can't answer for another. A test sets the chosen files on
 * the app's handle first, then calls open or save.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/picked_files.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

struct DialogTest : ::testing::Test {
    const fs::path& data = testing::scratch_data_dir();
    testing::TestApp app;
    // Must stay above project and file: members are initialised in the order they are declared,
    // and both are built from root.
    const fs::path root = testing::scratch_dir("dialog");
    const fs::path project = root / "project";
    const fs::path file = root / "outside" / "payload.bin";

    void SetUp() override { fs::remove(data / picked_files_name); }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(DialogTest, AFileChosenToOpenIsRememberedForTheProjectThePageNames) {
    app.handle.chosen_files = {{file.string()}};
    const testing::Answer opened = app("plugin:dialog|open", {{"options", {{"project", project.string()}}}});
    ASSERT_TRUE(opened.reply.ok) << opened.reply.error;
    EXPECT_EQ(opened.reply.value, file.string());

    EXPECT_TRUE(was_picked(data, project, file));
    EXPECT_TRUE(was_picked(data, project / ".", root / "outside" / "." / "payload.bin")) << "spelling aside";
    EXPECT_FALSE(was_picked(data, root / "other", file)) << "a pick belongs to its project";
    EXPECT_FALSE(was_picked(data, project, root / "outside" / "other.bin"));
    EXPECT_FALSE(was_picked(data, fs::path(), file)) << "nor to no project";
    EXPECT_FALSE(fs::exists(project)) << "nothing is written into the project";
}

TEST_F(DialogTest, FoldersAndSavePathsAreNotPicksAndNothingReadsAsNoPick) {
    app.handle.chosen_files = {{file.string()}};
    ASSERT_TRUE(app("plugin:dialog|open", {{"options", {{"project", project.string()}, {"directory", true}}}}).reply.ok);
    ASSERT_TRUE(app("plugin:dialog|save", {{"options", {{"project", project.string()}}}}).reply.ok);
    EXPECT_FALSE(was_picked(data, project, file));

    for (const char* text : {"{\"formatVersion\": 2, \"projects\": {}}", "[1, 2", "{}"}) {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before was_picked reads it. Opening it also truncates what remember_picks left in the
        // round before.
        std::ofstream(data / picked_files_name) << text;
        EXPECT_FALSE(was_picked(data, project, file)) << text;
        ASSERT_TRUE(remember_picks(data, project, {file.string()})) << text;
        EXPECT_TRUE(was_picked(data, project, file)) << text;
    }
}

TEST_F(DialogTest, AProjectKeepsItsNewestPicks) {
    std::vector<std::string> files;
    // The <= makes one path more than the limit, so only the oldest, files[0], has to go. With a
    // limit of 3 the paths would be 0 to 3, and 1 to 3 would stay.
    for (std::size_t i = 0; i <= max_picks_per_project; ++i) files.push_back((root / std::to_string(i)).string());
    ASSERT_TRUE(remember_picks(data, project, files));
    EXPECT_FALSE(was_picked(data, project, files.front()));
    EXPECT_TRUE(was_picked(data, project, files[1]));
    // Picking an old one again makes it the newest.
    ASSERT_TRUE(remember_picks(data, project, {files[1]}));
    // The order is now files[2] up to the last, then files[1], so one more pick pushes out
    // files[2].
    ASSERT_TRUE(remember_picks(data, project, {(root / "new").string()}));
    EXPECT_TRUE(was_picked(data, project, files[1]));
    EXPECT_FALSE(was_picked(data, project, files[2]));
}

}  // namespace
}  // namespace morvane::desktop
