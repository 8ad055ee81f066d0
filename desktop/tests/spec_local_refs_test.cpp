#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

struct SpecLocalRefsTest : ::testing::Test {
    testing::TestApp app;
    fs::path dir = fs::canonical(testing::scratch_dir("spec-files"));

    Reply local_refs(const fs::path& location) {
        return app("spec_local_refs", {{"location", location.string()}, {"workspaceDir", dir.string()}}).reply;
    }
    void put(const fs::path& file, const std::string& text) {
        fs::create_directories((dir / file).parent_path());
        std::ofstream(dir / file, std::ios::binary) << text;
    }
};

TEST_F(SpecLocalRefsTest, TheCafeTreeChangesItsStampWhenAFileIsTouchedOrGoes) {
    const fs::path cafe = fs::path(std::getenv("MORVANE_SOURCE_DIR")) / ".." / "shared" / "testdata" / "openapi" /
                          "redocly-cafe-multifile";
    fs::copy(cafe, dir / "cafe", fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(dir / "cafe")) {
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    const fs::path root = dir / "cafe" / "openapi.yaml";
    auto first = local_refs(root);
    ASSERT_TRUE(first.ok) << first.error;
    const Json& paths = first.value["paths"];
    EXPECT_EQ(paths[0], root.string());
    EXPECT_TRUE(std::is_sorted(paths.begin() + 1, paths.end()));
    EXPECT_NE(std::find(paths.begin(), paths.end(), (dir / "cafe/components/schemas/MenuItem.yaml").string()),
              paths.end());
    // The tree names code samples it does not ship; a missing file keeps the path as joined.
    EXPECT_EQ(first.value["unreadable"][0], (dir / "cafe/paths/../code_samples/C_sharp/menu/get.cs").string());

    const fs::path touched = dir / "cafe" / "components" / "schemas" / "Error.yaml";
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));
    auto second = local_refs(root);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.value["paths"], paths);
    EXPECT_NE(second.value["stamp"], first.value["stamp"]);

    fs::remove(dir / "cafe" / "components" / "parameters" / "Limit.yaml");
    auto third = local_refs(root);
    ASSERT_TRUE(third.ok);
    EXPECT_EQ(third.value["paths"].size(), paths.size() - 1);
    const Json& unreadable = third.value["unreadable"];
    EXPECT_NE(std::find(unreadable.begin(), unreadable.end(), (dir / "cafe/paths/../components/parameters/Limit.yaml").string()),
              unreadable.end());
}

TEST_F(SpecLocalRefsTest, FollowsLocalFilesOnlyWithinTheLevelBound) {
    put("a.yaml", "x: {$ref: 'b.yaml#/y'}\nz: {$ref: 'https://remote/c.yaml'}\nw: {$ref: '//remote/d.yaml'}\n");
    put("b.yaml", "y: {$ref: './a.yaml#/x'}\nself: {$ref: '#/y'}\n");
    auto pair = local_refs(dir / "a.yaml");
    ASSERT_TRUE(pair.ok) << pair.error;
    EXPECT_EQ(pair.value["paths"], Json::array({(dir / "a.yaml").string(), (dir / "b.yaml").string()}));
    const std::string stamp = pair.value["stamp"];
    EXPECT_EQ(std::count(stamp.begin(), stamp.end(), '|'), 1);
    EXPECT_FALSE(pair.value.contains("unreadable"));

    for (int i = 0; i < 20; ++i) put(fmt::format("chain/{:02}.yaml", i), fmt::format("n: {{$ref: '{:02}.yaml'}}\n", i + 1));
    auto chain = local_refs(dir / "chain" / "00.yaml");
    ASSERT_TRUE(chain.ok);
    EXPECT_EQ(chain.value["paths"].size(), 16u);

    for (const fs::path& refused : {dir, dir / "missing.yaml"}) {
        auto reply = local_refs(refused);
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, refused.string() + " is not a local file");
    }
}

// A reference that leads out of the project, through a link or a path, is named as written:
// the answer is the same whether anything is there or not, and names no target.
TEST_F(SpecLocalRefsTest, AReferenceOutOfTheProjectIsNamedNotItsTarget) {
    const fs::path outside = fs::canonical(testing::scratch_dir("spec-files-outside"));
    std::ofstream(outside / "there.yaml") << "type: string\n";
    fs::create_symlink(outside / "there.yaml", dir / "there-link.yaml");
    fs::create_symlink(outside / "absent.yaml", dir / "absent-link.yaml");
    fs::create_symlink(outside, dir / "elsewhere");
    const std::string out = fs::relative(outside, dir).string();
    put("root.yaml", fmt::format("a: {{$ref: 'there-link.yaml'}}\nb: {{$ref: 'absent-link.yaml'}}\n"
                                 "c: {{$ref: 'elsewhere/there.yaml'}}\nd: {{$ref: 'elsewhere/absent.yaml'}}\n"
                                 "e: {{$ref: '{0}/there.yaml'}}\nf: {{$ref: '{0}/absent.yaml'}}\n",
                                 out));
    auto reply = local_refs(dir / "root.yaml");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["paths"], Json::array({(dir / "root.yaml").string()}));
    std::vector<std::string> named;
    for (const std::string link : {"there-link.yaml", "absent-link.yaml", "elsewhere/there.yaml", "elsewhere/absent.yaml"})
        named.push_back((dir / link).string());
    named.push_back((dir / out / "there.yaml").string());
    named.push_back((dir / out / "absent.yaml").string());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(reply.value["unreadable"], Json(named));
    EXPECT_EQ(reply.value.dump().find(outside.string()), std::string::npos) << reply.value.dump();
}

// The page asks on every poll: a reference to a device or a FIFO must not hold the answer,
// nor a device fill memory; both are unreadable, as a missing file is.
TEST_F(SpecLocalRefsTest, AReferenceToADeviceOrAFifoIsUnreadable) {
    ASSERT_EQ(::mkfifo((dir / "pipe.yaml").c_str(), 0600), 0);
    put("root.yaml", "a: {$ref: '/dev/zero'}\nb: {$ref: 'pipe.yaml'}\nc: {$ref: 'fine.yaml'}\n");
    put("fine.yaml", "type: string\n");
    auto reply = local_refs(dir / "root.yaml");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["paths"], Json::array({(dir / "root.yaml").string(), (dir / "fine.yaml").string()}));
    EXPECT_EQ(reply.value["unreadable"], Json::array({"/dev/zero", (dir / "pipe.yaml").string()}));
}

}  // namespace
}  // namespace morvane::desktop
