#include <gtest/gtest.h>

#include <fstream>

#include "lib/trusted_projects.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// A record that does not read trusts nothing, and the next answer replaces it.
TEST(TrustedProjects, ARecordThatDoesNotReadTrustsNothing) {
    const fs::path data = testing::scratch_dir("trust-data");
    const fs::path project = testing::scratch_dir("trust-project");
    for (const char* text : {"", "[1, 2", "{}", "{\"formatVersion\": 2, \"projects\": [\"@\"]}",
                             "{\"formatVersion\": 1, \"projects\": {\"@\": true}}"}) {
        std::string record = text;
        if (const auto at = record.find('@'); at != std::string::npos) record.replace(at, 1, project.string());
        std::ofstream(data / trusted_projects_name) << record;
        EXPECT_FALSE(is_project_trusted(data, project)) << text;
        ASSERT_TRUE(set_project_trust(data, project, true)) << text;
        EXPECT_TRUE(is_project_trusted(data, project)) << text;
    }
    EXPECT_FALSE(is_project_trusted(data, fs::path())) << "no folder is no project";
    EXPECT_FALSE(set_project_trust(data, fs::path(), true));
}

}  // namespace
}  // namespace morvane::desktop
