#include <gtest/gtest.h>

#include <chrono>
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

// The answer is kept between reads while the file stays as it was, so every way another program
// rewrites it must show: in place with a new time, or renamed over it with the old size and time.
TEST(TrustedProjects, ARecordRewrittenElsewhereIsReadAgain) {
    const fs::path data = testing::scratch_dir("trust-rewritten");
    const fs::path project = testing::scratch_dir("trust-rewritten-project");
    const fs::path other = project.parent_path() / fs::path(std::string(project.filename().string().size(), 'x'));
    const fs::path file = data / trusted_projects_name;
    const auto record = [](const fs::path& folder) {
        return "{\"formatVersion\":1,\"projects\":[\"" + folder.string() + "\"]}";
    };
    const auto written_at = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const bool in_place : {true, false}) {
        std::ofstream(file) << record(project);
        fs::last_write_time(file, written_at);
        ASSERT_TRUE(is_project_trusted(data, project)) << in_place;
        ASSERT_TRUE(is_project_trusted(data, project)) << in_place << ": the kept answer";
        if (in_place) {
            std::ofstream(file) << record(other);
            fs::last_write_time(file, written_at + std::chrono::seconds(1));
        } else {
            const fs::path beside = data / "beside.json";
            std::ofstream(beside) << record(other);
            fs::last_write_time(beside, written_at);
            fs::rename(beside, file);
        }
        EXPECT_FALSE(is_project_trusted(data, project)) << in_place;
        EXPECT_TRUE(is_project_trusted(data, other)) << in_place;
    }
}

}  // namespace
}  // namespace morvane::desktop
