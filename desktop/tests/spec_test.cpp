#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/picked_files.hpp"
#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SpecCommands, ResolveSpecDocumentAnswersTheSpecOrTheResolutionError) {
    testing::TestApp app;
    const Json document = Json::parse(R"({"servers": [{"url": "https://api.example.com/"}],
        "paths": {"/pets/{id}": {"get": {"operationId": "getPet"}}}})");
    auto reply = app("resolve_spec_document", {{"document", document}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["endpoints"][0]["request"]["url"], "https://api.example.com/pets/{{id}}");
    EXPECT_EQ(reply.value["servers"][0]["url"], "https://api.example.com/");

    auto refused = app("resolve_spec_document", {{"document", {{"openapi", "3.0.0"}}}}).reply;
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "spec resolution failed: document has no `paths` object");
}

TEST(SpecCommands, ResolveSpecAnswersTheSpecAndTheBundledDocument) {
    testing::TestApp app;
    const fs::path folder = fs::canonical(fs::path(std::getenv("MORVANE_SOURCE_DIR")) / ".." / "shared" / "testdata" /
                                          "openapi" / "oai-v2.0-petstore-separate");
    const std::string root = (folder / "spec" / "swagger.yaml").string();
    auto reply = app("resolve_spec", {{"location", root}, {"workspaceDir", folder.string()}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value.begin().key(), "spec");
    EXPECT_EQ(reply.value["spec"]["endpoints"].size(), 4u);
    EXPECT_EQ(reply.value["document"]["paths"]["/pets"]["get"]["parameters"][0]["$ref"],
              "#/components/parameters/tagsParam");

    auto refused = app("resolve_spec", {{"location", 7}}).reply;
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("invalid args `location` for command `resolve_spec`")) << refused.error;
}

TEST(SpecCommands, ReferencesStayInTheProjectOrAboveTheFolderOfASpecPickedElsewhere) {
    testing::TestApp app;
    const fs::path base = fs::canonical(testing::scratch_dir("spec-bounds"));
    auto put = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    };
    const std::string refs = "paths: {}\ncomponents: {schemas: {A: {$ref: '../../secret/key#/K'}, "
                             "B: {$ref: 'sub/b.yaml#/B'}, C: {$ref: '../c.yaml#/C'}}}\n";
    put(base / "secret" / "key", "K: {const: hunter2}\n");
    put(base / "project" / "c.yaml", "C: {type: string}\n");
    put(base / "project" / "specs" / "api.yaml", refs);
    put(base / "project" / "specs" / "sub" / "b.yaml", "B: {type: integer}\n");
    put(base / "picked" / "specs" / "api.yaml", refs);
    put(base / "picked" / "specs" / "sub" / "b.yaml", "B: {type: integer}\n");
    put(base / "picked" / "c.yaml", "C: {type: string}\n");
    const std::string project = (base / "project").string();
    ASSERT_TRUE(remember_picks(testing::scratch_data_dir(), project, {(base / "picked" / "specs" / "api.yaml").string()}));
    const std::string refusal = "$ref '{0}/secret/key#/K': {0}/secret/key leads outside {1}; Morvane does not follow it";
    struct Case {
        fs::path spec;
        std::vector<std::string> warnings;
    } cases[] = {
        {base / "project" / "specs" / "api.yaml", {fmt::format(fmt::runtime(refusal), base.string(), "the project folder")}},
        {base / "picked" / "specs" / "api.yaml", {fmt::format(fmt::runtime(refusal), base.string(), "the folder above the spec's")}},
    };
    for (const Case& c : cases) {
        auto reply = app("resolve_spec", {{"location", c.spec.string()}, {"workspaceDir", project}}).reply;
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value["spec"]["warnings"], Json(c.warnings)) << c.spec;
        EXPECT_EQ(reply.value["document"].dump().find("hunter2"), std::string::npos) << c.spec;
        EXPECT_EQ(reply.value["document"]["components"]["schemas"]["B"]["$ref"], "#/components/schemas/B_2") << c.spec;

        auto files = app("spec_local_refs", {{"location", c.spec.string()}, {"workspaceDir", project}}).reply;
        ASSERT_TRUE(files.ok) << files.error;
        EXPECT_EQ(files.value["paths"].dump().find("secret"), std::string::npos) << c.spec;
        EXPECT_NE(files.value["unreadable"].dump().find("secret"), std::string::npos) << c.spec;
    }

    // A description outside the project that the user did not pick is not read at all.
    fs::create_directories(base / "project" / "links");
    fs::create_symlink(base / "picked" / "specs", base / "project" / "links" / "out");
    const std::string unpicked[] = {(base / "secret" / "key").string(), "../secret/key", "links/out/api.yaml",
                                    (base / "project" / "links" / "out" / "api.yaml").string()};
    for (const std::string& location : unpicked) {
        for (const char* command : {"resolve_spec", "spec_local_refs"}) {
            auto refused = app(command, {{"location", location}, {"workspaceDir", project}}).reply;
            ASSERT_FALSE(refused.ok) << command << " " << location;
            EXPECT_EQ(refused.error, location + " is outside the project") << command;
        }
    }
}

TEST(SpecCommands, DiscoverSpecsNeedsItsHeadersAndPassesTheEngineErrorOn) {
    testing::TestApp app;
    auto blank = app("discover_specs", {{"baseUrl", " / "}, {"headers", Json::object()}}).reply;
    ASSERT_FALSE(blank.ok);
    EXPECT_EQ(blank.error, "spec resolution failed: discovery needs a base URL");
    auto missing = app("discover_specs", {{"baseUrl", "http://127.0.0.1:1"}}).reply;
    ASSERT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.starts_with("invalid args `headers` for command `discover_specs`")) << missing.error;
}

}  // namespace
}  // namespace morvane::desktop
