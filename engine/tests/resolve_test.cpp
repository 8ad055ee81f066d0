/*
 * Checks that resolve() fills {{v}} placeholders across the parts of a request, and that strict
 * mode names the place of an unresolved one. A fully populated request is resolved first; the
 * failure cases then edit copies of it and resolve them against an empty environment.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include <morvane/engine/resolve.hpp>

using namespace morvane;
using namespace morvane::engine;

TEST(Resolve, SubstitutesEveryFieldAndNamesWhereAStrictFailureStood) {
    schema::Request request;
    request.url = "{{v}}";
    request.query = {{"q", "{{v}}"}};
    request.headers = {{"H", "{{v}}"}};
    request.body = schema::Body::text("{{v}}", "{{v}}");
    request.body->parts = {schema::BodyPart{"p", {}, "{{v}}", "{{v}}", {}, "{{v}}"}};
    request.graphql = schema::GraphqlCall{"{{v}}", "{{v}}", "{{v}}"};
    request.mcp = schema::McpCall{"{{v}}", "{{v}}"};
    request.grpc.emplace().messages = {"a", "{{v}}"};

    auto resolved = resolve(request, {"e", {{"v", "x"}}}, true);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->url, "x");
    EXPECT_EQ(resolved->query.at("q"), "x");
    EXPECT_EQ(resolved->headers.at("H"), "x");
    EXPECT_EQ(resolved->body->content, "x");
    EXPECT_EQ(resolved->body->contentType, "{{v}}") << "the content type is not substituted";
    EXPECT_EQ(resolved->body->parts[0].fileName, "x");
    EXPECT_EQ(resolved->graphql->operationName, "{{v}}") << "the operation name is not substituted";
    EXPECT_EQ(resolved->mcp->arguments, "x");
    EXPECT_EQ(resolved->grpc->messages[1], "x");

    struct Case {
        // Edits a copy so that the named place is the first one to fail. The body part case leaves
        // the graphql, mcp and grpc placeholders in, so it also fixes that parts are checked
        // before those.
        std::function<void(schema::Request&)> keep_only;
        const char* location;
    };
    const Case cases[] = {
        {[](schema::Request& r) { r = {}; r.headers = {{"X-Trace", "{{v}}"}}; }, "header X-Trace"},
        {[](schema::Request& r) { r.url = ""; r.query.clear(); r.headers.clear(); r.body->content = ""; r.body->filePath = ""; }, "body part p"},
        {[](schema::Request& r) { r = {}; r.grpc.emplace().messages = {"a", "{{v}}"}; }, "grpc message 2"},
        {[](schema::Request& r) { r = {}; r.mcp = schema::McpCall{"t", "{{v}}"}; }, "mcp arguments"},
    };
    for (const Case& c : cases) {
        schema::Request one = request;
        c.keep_only(one);
        auto failed = resolve(one, {}, true);
        ASSERT_FALSE(failed) << c.location;
        // In a fmt format string a doubled brace prints one, so four on each side print {{v}}.
        // Messages count from one: index 1 is reported as "grpc message 2".
        EXPECT_EQ(failed.error().display(),
                  fmt::format("unresolved variable {{{{v}}}} in {} — not defined in the environment", c.location));
    }
    EXPECT_TRUE(resolve(request, {}, false)) << "lenient mode leaves placeholders";
}
