#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/collections.hpp"

namespace fs = std::filesystem;
using morvane::desktop::commands::collections::read_collection;

TEST(ReadCollection, AnswersTheDocumentOrSaysWhyNot) {
    const fs::path corpus = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "schema/tests/data/corpus/bookshop.yaml";
    auto read = read_collection(corpus.string());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->requests.empty());

    const fs::path dir = fs::temp_directory_path() / ("morvane-collections-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path broken = dir / "broken.yaml";
    std::ofstream(broken) << "formatVersion: 2\nname: [unclosed\n";
    auto bad = read_collection(broken.string());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("invalid collection " + broken.string() + ": ")) << bad.error().message;

    const fs::path missing = dir / "missing.yaml";
    auto none = read_collection(missing.string());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "cannot read " + missing.string() + ": No such file or directory");
    fs::remove_all(dir);
}
