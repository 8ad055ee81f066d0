/*
 * Checks how a document gets its file name and reaches the disk. slug turns a name into a file
 * stem, write_file_atomic replaces a file by way of a temporary one beside it, file_stamp lets a
 * save notice that the file has changed since it was read, and inside_project refuses paths that
 * lead out of the project folder. The AtomicFile tests work in a folder made fresh for each test,
 * and several count its entries to prove that no temporary file stays behind, so an extra file in
 * such a test changes the expected count.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/slug.hpp"

#include "../../engine/tests/support/child_peak.hpp"

namespace fs = std::filesystem;
using namespace morvane::schema;

TEST(Slug, KeepsAsciiWordCharactersAndDashesEverythingElse) {
    // Runs are not shortened: "../" becomes three dashes, so different names can share a stem. The
    // \x80 literal is split because the b after it is a hex digit and would join the escape.
    struct Case { const char* name; const char* stem; } cases[] = {
        {"Staging API", "Staging-API"},
        {"a_b-c9", "a_b-c9"},
        {"../etc/passwd", "---etc-passwd"},
        {"café", "caf-"},  // one dash for a multi-byte character
        {"日本", "--"},
        {"a\x80" "b", "a-b"},  // a stray continuation byte is a character of its own
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.stem) << c.name;
}

// Gives each test an empty folder of its own and removes it afterwards.
class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side out of each other's folder.
        dir = fs::temp_directory_path() / fs::path("morvane-atomic-" + std::to_string(::getpid()));
        // A run that was killed may have left a folder under the same process id.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Gives an empty string for a file that cannot be opened, so compare with real content and not
    // with "".
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Drops the file type bits of st_mode and keeps the permission bits with setuid, setgid
        // and sticky.
        return st.st_mode & 07777;
    }
    fs::path dir;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    auto target = dir / "doc.yaml";
    ASSERT_TRUE(write_file_atomic(target, "first\n", 0600));
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(write_file_atomic(target, "second\n"));
    EXPECT_EQ(read(target), "second\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// The size limit stops the child mid-write as a crash would.
TEST_F(AtomicFile, ASaveKilledMidWriteLeavesTheDocumentAndNothingElse) {
    const fs::path target = dir / "big.yaml";
    ASSERT_TRUE(write_file_atomic(target, "kept\n"));
    const auto child = morvane::engine::testing::run_in_child(target.string(), [](const std::string& path) {
        // The file size limit is 1 MiB and the write below is 4 MiB, so the kernel stops the child
        // with SIGXFSZ partway. The zero core limit prevents a core dump.
        const rlimit none{0, 0}, small{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_CORE, &none);
        // Written before the limit is set, and closed at the end of the statement, so the marker
        // is on disk when the child dies. Without it, a child that never ran would also leave the
        // document untouched.
        std::ofstream(path + ".started") << "the child ran";
        ::setrlimit(RLIMIT_FSIZE, &small);
        // Neither exit code is expected: reaching this return means that the limit did not bite,
        // and the check on child.exited fails.
        return write_file_atomic(path, std::string(4 << 20, 'x')) ? 0 : 1;
    });
    EXPECT_FALSE(child.exited) << "the write was not stopped";
    // remove returns true only if the marker was there, and taking it away brings the folder back
    // to the single entry counted below.
    ASSERT_TRUE(fs::remove(target.string() + ".started")) << "the child did not run";
    EXPECT_EQ(read(target), "kept\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, LeftoversOfAnEarlierCrashAreRemovedOnTheNextSave) {
    const fs::path target = dir / "doc.yaml";
    // Three near matches: this document's leftover, a file that shares the prefix but has a
    // different kind of suffix, and a leftover of another document. The first alone may go,
    // because the others may still matter to someone.
    std::ofstream(dir / "doc.yaml.tmp-Ab12Cd") << "half";
    std::ofstream(dir / "doc.yaml.tmp-notes.txt") << "the user's own";
    std::ofstream(dir / "other.yaml.tmp-Ab12Cd") << "another document's";
    ASSERT_TRUE(write_file_atomic(target, "whole\n"));
    EXPECT_FALSE(fs::exists(dir / "doc.yaml.tmp-Ab12Cd"));
    EXPECT_TRUE(fs::exists(dir / "doc.yaml.tmp-notes.txt"));
    EXPECT_TRUE(fs::exists(dir / "other.yaml.tmp-Ab12Cd"));
}

// Two windows or programs that read the same document: the second save to land would drop the first.
TEST_F(AtomicFile, ASaveOverAFileWrittenSinceItWasReadIsRefused) {
    const fs::path target = dir / "doc.yaml";
    // A stamp can be taken of a file that does not exist; it then stands for "absent", and a save
    // made with it fails once the file has appeared.
    const FileStamp absent = file_stamp(target);
    ASSERT_TRUE(write_file_atomic(target, "one\n"));
    const FileStamp read_once = file_stamp(target);
    struct Case {
        const char* what;
        FileStamp read_as;
        bool refused;
    };
    // The order matters. The second case succeeds and so changes the file, which makes the same
    // read_once stale for the third.
    const Case cases[] = {
        {"created since it was found absent", absent, true},
        {"unchanged since it was read", read_once, false},
        {"written again since it was read", read_once, true},
    };
    for (const Case& c : cases) {
        const std::string before = read(target);
        // The mode is spelled out only to reach the stamp parameter after it.
        auto written = write_file_atomic(target, std::string("by ") + c.what, 0644, c.read_as);
        EXPECT_EQ(!written, c.refused) << c.what;
        if (c.refused) {
            EXPECT_EQ(written.error().message, "cannot write " + target.string() +
                                                   ": the file changed since it was read; open it again and redo "
                                                   "the change")
                << c.what;
            // A refused save must leave the other writer's content as it was.
            EXPECT_EQ(read(target), before) << c.what;
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, AnExistingFileKeepsItsMode) {
    auto target = dir / "secret.yaml";
    // None of these is 0644, so falling back to the default for new files would show.
    for (unsigned mode : {0600u, 0640u, 0755u}) {
        ASSERT_TRUE(write_file_atomic(target, "old\n"));
        fs::permissions(target, static_cast<fs::perms>(mode));
        ASSERT_TRUE(write_file_atomic(target, "new\n"));  // the default for new files is 0644
        EXPECT_EQ(mode_of(target), mode);
        // The next round must start from a new file, not from one that carries this round's mode.
        fs::remove(target);
    }
}

TEST_F(AtomicFile, WritesThroughSymbolicLinksToTheirTarget) {
    fs::create_directories(dir / "shared");
    fs::create_directories(dir / "project");
    const fs::path real = dir / "shared" / "doc.yaml";
    ASSERT_TRUE(write_file_atomic(real, "old\n"));
    fs::permissions(real, static_cast<fs::perms>(0600));
    // A relative target counts from the folder that holds the link, so this one goes from project
    // up to shared.
    fs::create_symlink("../shared/doc.yaml", dir / "project" / "relative.yaml");
    fs::create_symlink(dir / "project" / "relative.yaml", dir / "chained.yaml");
    fs::create_symlink("shared/new.yaml", dir / "dangling.yaml");

    struct Case { const char* link; fs::path target; } cases[] = {
        {"project/relative.yaml", real},
        {"chained.yaml", real},
        {"dangling.yaml", dir / "shared" / "new.yaml"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(write_file_atomic(dir / c.link, std::string("via ") + c.link));
        // Renaming onto the link itself would replace it with a regular file and leave the real
        // document stale.
        EXPECT_TRUE(fs::is_symlink(dir / c.link)) << c.link;
        EXPECT_EQ(read(c.target), std::string("via ") + c.link);
    }
    EXPECT_EQ(mode_of(real), 0600u);
    // The temporary file was made beside the target, so the rename stayed inside its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "shared"), fs::directory_iterator()), 2);
    // The one entry is the link; a temporary file made beside it would add to the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "project"), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, ALoopOfLinksFails) {
    fs::create_symlink("b.yaml", dir / "a.yaml");
    fs::create_symlink("a.yaml", dir / "b.yaml");
    auto result = write_file_atomic(dir / "a.yaml", "x");
    ASSERT_FALSE(result);
    // The message names the path that was asked for, followed by the system's text for ELOOP.
    EXPECT_EQ(result.error().message, "cannot write " + (dir / "a.yaml").string() + ": Too many levels of symbolic links");
}

// Missing folders are not created; the save fails instead.
TEST_F(AtomicFile, MissingFolderFailsWithThePath) {
    auto target = dir / "missing" / "doc.yaml";
    auto result = write_file_atomic(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cannot write " + target.string() + ": No such file or directory");
}

TEST_F(AtomicFile, ProjectDocumentsResolveInsideTheProjectOrAreRefused) {
    const fs::path project = dir / "project";
    fs::create_directories(project / "docs");
    fs::create_directories(dir / "elsewhere");
    // Its path begins with the text of the project's path, so a plain string prefix test would
    // take it for inside.
    fs::create_directories(dir / "project-b");
    // The refusal shows resolved paths, and the temporary folder may itself be reached through a
    // link.
    const fs::path real = fs::canonical(dir);
    fs::create_symlink("../../elsewhere/x.yaml", project / "docs" / "relative-out.yaml");
    fs::create_symlink(dir / "elsewhere", project / "linked-folder");
    fs::create_symlink("../docs/kept.yaml", project / "docs" / "inside.yaml");
    fs::create_symlink(project / "docs", project / "alias");
    fs::create_symlink("../project-b/x.yaml", project / "sibling-prefix.yaml");
    // linked-folder leads to elsewhere, and ".." from there is dir, so this ends at
    // dir/docs/y.yaml. Cancelling "linked-folder/.." as text would give project/docs/y.yaml and
    // wrongly pass.
    fs::create_symlink("linked-folder/../docs/y.yaml", project / "dots-after-link.yaml");
    fs::create_symlink("loop-b", project / "loop-a");
    fs::create_symlink("loop-a", project / "loop-b");

    // The file need not exist, nor its folder: docs/new/deeper.yaml is accepted, and dangling
    // links are judged by where they point.
    struct Case {
        fs::path path;
        std::optional<fs::path> outside;  // where it leads when refused
    } cases[] = {
        {project / "docs" / "plain.yaml", std::nullopt},
        {project / "docs" / "new" / "deeper.yaml", std::nullopt},
        {project / "docs" / "inside.yaml", std::nullopt},                // dangling, but inside
        {project / "alias" / "x.yaml", std::nullopt},
        {project / "docs" / "relative-out.yaml", real / "elsewhere" / "x.yaml"},  // dangling and out
        {project / "linked-folder" / "new.yaml", real / "elsewhere" / "new.yaml"},
        {project / "sibling-prefix.yaml", real / "project-b" / "x.yaml"},
        {project / "dots-after-link.yaml", real / "docs" / "y.yaml"},  // ".." leaves the link's target
        {project / ".." / "elsewhere" / "x.yaml", real / "elsewhere" / "x.yaml"},
    };
    for (const Case& c : cases) {
        auto checked = inside_project(project, c.path);
        if (!c.outside) {
            EXPECT_TRUE(checked) << c.path << ": " << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked) << c.path;
        // The path appears as the caller gave it, with the resolved place in brackets.
        EXPECT_EQ(checked.error().message, c.path.string() + " leads outside the project folder (" +
                                               c.outside->string() + "); Morvane does not follow it");
    }
    // A loop has no end point to judge, so it is reported as a failure to resolve and not as
    // leading outside.
    auto looped = inside_project(project, project / "loop-a");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message,
              "cannot resolve " + (project / "loop-a").string() + ": Too many levels of symbolic links");
}
