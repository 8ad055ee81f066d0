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

}  // namespace
}  // namespace morvane::desktop
