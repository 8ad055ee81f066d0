// Every test binary reads fixtures from the source folder that ctest names in
// MORVANE_SOURCE_DIR. Without it, one clear failure replaces crashes and misleading results.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

class SourceDirCheck : public ::testing::Environment {
public:
    void SetUp() override {
        const char* root = std::getenv("MORVANE_SOURCE_DIR");
        if (root == nullptr || *root == '\0') {
            FAIL() << "MORVANE_SOURCE_DIR is not set: run the tests through ctest, or set it to the source folder";
        }
        std::error_code ignored;
        if (!std::filesystem::exists(std::filesystem::path(root) / "CMakeLists.txt", ignored)) {
            FAIL() << "MORVANE_SOURCE_DIR is " << root << ", which is not the source folder";
        }
    }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new SourceDirCheck);

}  // namespace
