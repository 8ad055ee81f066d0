/*
 * Checks how the bundled skill is versioned and how an installed copy of it is judged. A version
 * is a hash over the file paths and texts, kept as a line in the front matter of SKILL.md and
 * itself left out of the hash. Comparing that line with the hash of the installed files tells an
 * edited copy (modified) from an untouched copy of other content (outdated). The install tests
 * work in a scratch home directory and also cover links, hard links, oversized files and refused
 * targets.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "commands/skills.hpp"
#include "morvane/schema/named_file.hpp"
#include "support/fake_app.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop::commands::skills {
namespace {

namespace fs = std::filesystem;

// Binary, so that CRLF line endings reach the comparison unchanged. A file that cannot be opened
// reads as empty.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Does not create parent directories; a test that writes before any install has to make them
// itself.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

TEST(SkillVersion, TheHashCoversPathsAndNormalisedTexts) {
    // A pinned digest catches a change in how paths and texts are fed to the hash, which comparing
    // two fresh hashes would miss.
    EXPECT_EQ(content_version({{"a", "b"}}), "d7820d408076");
    EXPECT_EQ(bundled_version().size(), 12u);
    EXPECT_EQ(content_version({{"SKILL.md", "---\nversion: 1\nname: x\n---\nbody"}}),
              content_version({{"SKILL.md", "---\r\nname: x\r\n---\r\nbody"}}));
}

TEST(SkillVersion, OneVersionLineFirstInTheFrontMatter) {
    // Both old version lines go, the indented one too, before the new one is put first.
    EXPECT_EQ(with_version("---\nname: x\n  version: 1\nversion: 2\n---\nbody", "abc"), "---\nversion: abc\nname: x\n---\nbody");
    EXPECT_EQ(without_version("---\r\nversion: 1\r\nname: x\r\n\r\n---\r\nb"), "---\nname: x\n---\nb");
    EXPECT_EQ(with_version("no front matter", "abc"), "no front matter");
    const std::string markdown = skill_markdown();
    // The lengths are 4 for the opening dashes and newline, 9 for "version: ", 12 for the hash and
    // 1 for the newline, 26 in all.
    EXPECT_EQ(markdown.substr(0, 4 + 9 + 12 + 1), "---\nversion: " + bundled_version() + "\n");
}

struct SkillInstall : ::testing::Test {
    testing::FakeApp app;
    fs::path folder;
    // The skill folder is only named here, not created, which is why a test starts out with the
    // state "missing".
    void SetUp() override {
        app.home = testing::scratch_dir("home");
        folder = *app.home / ".claude" / "skills" / "morvane";
    }
    std::string state() { return skill_status(app, "claude-code").value()["state"].get<std::string>(); }
};

TEST_F(SkillInstall, InstalledCopiesAreCurrentUntilEdited) {
    EXPECT_EQ(state(), "missing");
    const auto path = install_skill(app, "claude-code");
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, (folder / "SKILL.md").string());
    EXPECT_EQ(read(folder / "SKILL.md"), skill_markdown());
    const auto status = skill_status(app, "claude-code").value();
    EXPECT_EQ(status["state"], "current");
    EXPECT_EQ(status["installedVersion"], status["bundledVersion"]);
    // A file that is not one of the skill's own does not count as an edit.
    write(folder / "unrelated.md", "x");
    EXPECT_EQ(state(), "current");

    // Line endings do not count.
    for (const auto& [relative, text] : skill_files()) write(folder / relative, crlf(read(folder / relative)));
    EXPECT_EQ(state(), "current");

    // Another value on the version line: the content no longer matches the line.
    const std::string skill = read(folder / "SKILL.md");
    // Only the line changes, so the files still hash to the bundled version while the line claims
    // another.
    write(folder / "SKILL.md", with_version(skill, "000000000000"));
    EXPECT_EQ(state(), "modified");
    // An empty version line is still a line and cannot match, so the copy is modified. With no
    // line at all there is nothing to contradict, and the copy is outdated.
    write(folder / "SKILL.md", with_version(skill, ""));
    EXPECT_EQ(skill_status(app, "claude-code").value()["installedVersion"], "");
    EXPECT_EQ(state(), "modified");
    write(folder / "SKILL.md", without_version(skill));
    EXPECT_EQ(skill_status(app, "claude-code").value()["installedVersion"], nullptr);
    EXPECT_EQ(state(), "outdated");

    // Installing over the copy without a version restores it, so the removed file below is the
    // only difference.
    ASSERT_TRUE(install_skill(app, "claude-code"));
    fs::remove(folder / "references" / "tests.md");
    EXPECT_EQ(state(), "modified");
}

TEST_F(SkillInstall, AnUntouchedCopyOfAnotherBuildIsOutdated) {
    fs::create_directories(folder / "references");
    SkillFiles older = skill_files();
    older[1].second += "\nan older paragraph\n";
    // The hash is taken after the change, so the version line fits the files but not the bundle:
    // outdated, not modified.
    const std::string version = content_version(older);
    for (const auto& [relative, text] : older) write(folder / relative, relative == "SKILL.md" ? with_version(text, version) : text);
    EXPECT_EQ(state(), "outdated");
}

TEST_F(SkillInstall, ALinkInTheSkillFolderIsNeverWrittenThrough) {
    const fs::path elsewhere = *app.home / "elsewhere";
    fs::create_directories(elsewhere / "references");
    write(elsewhere / "victim.md", "kept");
    // The link stands in turn for the file itself, a directory below the skill folder and the
    // skill folder as a whole.
    const std::pair<fs::path, fs::path> links[] = {
        {folder / "SKILL.md", elsewhere / "victim.md"},
        {folder / "references", elsewhere / "references"},
        {folder, elsewhere},
    };
    for (const auto& [link, target] : links) {
        // Clears what the previous round left, so that the link under test is the only one in the
        // path.
        fs::remove_all(folder);
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
        const auto installed = install_skill(app, "claude-code");
        ASSERT_FALSE(installed) << link;
        EXPECT_EQ(installed.error().message, link.string() + " is a symbolic link; Morvane does not write through it");
        EXPECT_EQ(read(elsewhere / "victim.md"), "kept");
        EXPECT_TRUE(fs::is_empty(elsewhere / "references")) << link;
        fs::remove(link);
    }
}

TEST_F(SkillInstall, AnInstallReplacesEachFileWhole) {
    ASSERT_TRUE(install_skill(app, "claude-code"));
    write(folder / "SKILL.md", "old");
    // Both names share one file. Truncating SKILL.md in place would change the text under the
    // other name too; putting a new file in its place leaves "old" there.
    fs::create_hard_link(folder / "SKILL.md", *app.home / "other-name.md");
    ASSERT_TRUE(install_skill(app, "claude-code"));
    EXPECT_EQ(read(*app.home / "other-name.md"), "old") << "never truncated in place";
    EXPECT_EQ(state(), "current");
}

TEST_F(SkillInstall, AHugeFileIsNoSkill) {
    ASSERT_TRUE(install_skill(app, "claude-code"));
    // One byte over the limit is enough for the copy to count as missing rather than modified.
    fs::resize_file(folder / "SKILL.md", schema::max_document_file_bytes + 1);
    EXPECT_EQ(state(), "missing");
}

TEST_F(SkillInstall, UnknownTargetsAndNoHomeWriteNothing) {
    EXPECT_EQ(install_skill(app, "cursor").error().message, "unknown skill target `cursor`");
    // The refusal comes before any directory is made.
    EXPECT_FALSE(fs::exists(*app.home / ".claude"));
    app.home.reset();
    EXPECT_EQ(skill_status(app, "claude-code").error().message, "unknown path");
    EXPECT_EQ(install_skill(app, "claude-code").error().message, "unknown path");
}

}  // namespace
}  // namespace morvane::desktop::commands::skills
