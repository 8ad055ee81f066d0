/*
 * Checks how project_file places a named path with regard to a project folder. A path inside comes
 * back with the path to open and its form relative to the project; others are refused, unless a
 * callback confirms that the user picked that absolute path for that project. The fixture lays out
 * a project with links that stay inside, lead out or loop, so that the tests cover where a name
 * leads as well as how it is spelt.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "morvane/schema/project_file.hpp"

namespace fs = std::filesystem;
using namespace morvane::schema;

namespace {

class ProjectFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier run with the same process id may have left, as creating a link
        // that already exists throws.
        fs::remove_all(dir);
        fs::create_directories(project / "data");
        fs::create_directories(dir / "elsewhere");
        fs::create_symlink(dir / "elsewhere", project / "out");
        // A relative link is resolved from its own folder: from p/data, two steps up reach the
        // scratch folder and then elsewhere/secret.txt. That target is never created, so the
        // refusal cannot depend on its being there.
        fs::create_symlink("../../elsewhere/secret.txt", project / "data" / "secret.txt");
        fs::create_symlink("data", project / "alias");
        fs::create_symlink(project, dir / "project-link");
        // The two links name each other, so neither can be resolved.
        fs::create_symlink("loop-b", project / "loop-a");
        fs::create_symlink("loop-a", project / "loop-b");
    }
    void TearDown() override { fs::remove_all(dir); }

    const fs::path dir = fs::temp_directory_path() / ("morvane-project-file-" + std::to_string(::getpid()));
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    const fs::path project = dir / "p";
};

TEST_F(ProjectFileTest, APathInsideTheProjectIsPlacedAndEveryOtherIsRefused) {
    const fs::path outside_file = dir / "elsewhere" / "secret.txt";
    struct Case {
        std::string named;
        std::optional<std::string> relative;  // none: refused
    } cases[] = {
        {"data/a.bin", "data/a.bin"},
        {"./data//new.bin", "data/new.bin"},  // not there yet
        {"alias/a.bin", "alias/a.bin"},       // a link that stays inside
        {(project / "data" / "a.bin").string(), "data/a.bin"},
        {(dir / "project-link" / "data" / "a.bin").string(), "data/a.bin"},  // the project through a link
        {"../elsewhere/secret.txt", std::nullopt},
        {"data/../data/a.bin", std::nullopt},  // climbs, even if it comes back
        {outside_file.string(), std::nullopt},
        {(project / ".." / "elsewhere" / "secret.txt").string(), std::nullopt},
        {"data/secret.txt", std::nullopt},  // a file link out
        {"out/secret.txt", std::nullopt},   // a folder link out
        {(project / "out" / "secret.txt").string(), std::nullopt},
        {"/etc/passwd", std::nullopt},
        // The system reads a name only up to a NUL: this one opens the project's parent.
        {std::string("..\0", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        auto placed = project_file(project, c.named);
        if (!c.relative) {
            ASSERT_FALSE(placed) << c.named;
            // The message repeats the name as it was given, not the place it resolves to.
            EXPECT_EQ(placed.error().message, c.named + " is outside the project");
            continue;
        }
        ASSERT_TRUE(placed) << c.named << ": " << placed.error().message;
        EXPECT_EQ(placed->relative, c.relative) << c.named;
        const fs::path named(c.named);
        // An absolute name is kept as given, even when it goes through project-link. A relative
        // one is joined to the project in its tidied form: "./data//new.bin" becomes data/new.bin
        // under the project.
        EXPECT_EQ(placed->path, named.is_absolute() ? named : project / *c.relative) << c.named;
    }
    // A path that cannot be resolved gets its own error with the system's reason, not the one for
    // lying outside.
    auto looped = project_file(project, "loop-a");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message,
              "cannot resolve " + (project / "loop-a").string() + ": Too many levels of symbolic links");
    EXPECT_FALSE(project_file(project, ""));
}

TEST_F(ProjectFileTest, AnAbsolutePathOutsideIsUsedOnlyWhenPickedForThisProject) {
    const fs::path outside_file = dir / "elsewhere" / "secret.txt";
    std::vector<std::pair<fs::path, fs::path>> asked;
    // Agrees to one file for one project and notes each question, so the test can tell what it was
    // asked as well as what came of it.
    const PickedFile picked = [&](const fs::path& p, const fs::path& file) {
        asked.emplace_back(p, file);
        return p == project && file == outside_file;
    };
    auto placed = project_file(project, outside_file.string(), picked);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(placed->path, outside_file);
    // An outside file has no form relative to the project, which is how a caller can tell it from
    // one inside.
    EXPECT_EQ(placed->relative, std::nullopt);

    // A pick never lends itself to a relative path, to a climb or to another project.
    EXPECT_FALSE(project_file(project, "out/secret.txt", picked));
    // Both climbs lead to the very file the callback would agree to, yet are refused.
    EXPECT_FALSE(project_file(project, "../elsewhere/secret.txt", picked));
    EXPECT_FALSE(project_file(project, (project / ".." / "elsewhere" / "secret.txt").string(), picked));
    EXPECT_FALSE(project_file(dir / "other", outside_file.string(), picked));
    // Without a project nothing is inside, and a pick is asked for under the empty project.
    EXPECT_FALSE(project_file(std::nullopt, "data/a.bin", picked));
    // Forgets the earlier questions, so that the comparison below proves exactly one was asked by
    // the next call.
    asked.clear();
    EXPECT_FALSE(project_file(std::nullopt, outside_file.string(), picked));
    EXPECT_EQ(asked, (std::vector<std::pair<fs::path, fs::path>>{{fs::path(), outside_file}}));
}

}  // namespace
