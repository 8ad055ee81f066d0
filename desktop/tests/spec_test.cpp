#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/harness.hpp"

namespace morvane::desktop {
namespace {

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
    const std::string root = std::string(std::getenv("MORVANE_SOURCE_DIR")) +
                             "/../shared/testdata/openapi/oai-v2.0-petstore-separate/spec/swagger.yaml";
    auto reply = app("resolve_spec", {{"location", root}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value.begin().key(), "spec");
    EXPECT_EQ(reply.value["spec"]["endpoints"].size(), 4u);
    EXPECT_EQ(reply.value["document"]["paths"]["/pets"]["get"]["parameters"][0]["$ref"],
              "#/components/schemas/tagsParam");

    auto refused = app("resolve_spec", {{"location", 7}}).reply;
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("invalid args `location` for command `resolve_spec`")) << refused.error;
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
