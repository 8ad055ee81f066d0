#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/slug.hpp"

namespace fs = std::filesystem;
using namespace morvane::schema;

TEST(Slug, KeepsAsciiWordCharactersAndDashesEverythingElse) {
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

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::path("morvane-atomic-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    auto target = dir / "doc.yaml";
    ASSERT_TRUE(write_file_atomic(target, "first\n"));
    ASSERT_TRUE(write_file_atomic(target, "second\n", 0600));
    EXPECT_EQ(read(target), "second\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, MissingFolderFailsWithThePath) {
    auto target = dir / "missing" / "doc.yaml";
    auto result = write_file_atomic(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cannot write " + target.string() + ": No such file or directory");
}
