/*
 * Checks that reading and writing numbers in YAML and JSON does not follow the C locale. The
 * locale is built once for the suite and found through LOCPATH; each test then switches the
 * process to it and goes back to "C" afterwards. Where it cannot be built, the tests are skipped
 * rather than failed.
 */
#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/schema/chain_node.hpp"
#include "morvane/schema/environment.hpp"
#include "support/forms.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

namespace fs = std::filesystem;

// The process runs under a German locale, whose decimal separator is a comma, built into a
// scratch folder so that the machine needs none installed.
class CommaDecimalLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test runs going on at the same time out of each other's folder.
        folder_ = fs::temp_directory_path() / fmt::format("morvane-locale-{}", ::getpid());
        fs::create_directories(folder_);
        const std::string command =
            fmt::format("localedef -i de_DE -f UTF-8 '{}/de_DE.UTF-8' >/dev/null 2>&1", folder_.string());
        // Apart from a shell that could not be started, the exit status is not looked at: what
        // counts is whether the compiled locale is there. Returning early leaves built_ false,
        // which SetUp turns into a skip.
        if (std::system(command.c_str()) == -1 || !fs::exists(folder_ / "de_DE.UTF-8")) return;
        ::setenv("LOCPATH", folder_.c_str(), 1);
        built_ = true;
    }
    static void TearDownTestSuite() {
        ::unsetenv("LOCPATH");
        // With an error code, a folder that cannot be removed does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    void SetUp() override {
        if (!built_) GTEST_SKIP() << "localedef could not build de_DE.UTF-8 (is the locales package installed?)";
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
        // Proves the locale took effect; under a decimal point the tests would pass without
        // testing anything.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    // The locale belongs to the whole process, so tests run later would inherit it.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    static inline fs::path folder_;
    static inline bool built_ = false;
};

TEST_F(CommaDecimalLocale, NumbersWithAPointReadAsNumbers) {
    NodePosition read;
    ASSERT_EQ(text_form("x: 120.0\ny: -2.5e1\n", &read), "");
    EXPECT_EQ(read, (NodePosition{120.0, -25.0}));
    ASSERT_EQ(tree_form("x: 120.5\ny: .5\n", &read), "");
    EXPECT_EQ(read, (NodePosition{120.5, 0.5}));
    // A comma does not make a number even where the locale writes one so: 1,5 stays a string.
    EXPECT_EQ(tree_form<NodePosition>("x: 1,5\ny: 0\n"), "invalid type: string \"1,5\", expected f64");
}

TEST_F(CommaDecimalLocale, TextsThatLookLikeNumbersAreQuotedAndNumbersWrittenWithAPoint) {
    const Environment env{"2.0", {}};
    // Written bare, 2.0 would read back as a number, so the writer must see that it looks like
    // one, whatever the locale, and quote it.
    const std::string yaml = *write_yaml_text(env);
    EXPECT_EQ(yaml, "name: '2.0'\n");
    Environment back;
    ASSERT_EQ(tree_form(yaml, &back), "");
    EXPECT_EQ(back, env);

    EXPECT_EQ(*write_yaml_text(NodePosition{120.5, -0.25}), "x: 120.5\ny: -0.25\n");
    EXPECT_EQ(write_json_text(NodePosition{120.5, 1e300}), R"({"x":120.5,"y":1e+300})");
}

}  // namespace
