/*
 * Checks how a response body is judged against the fields a spec declares for its status. Most
 * tests go through a helper that puts the body, status and declarations into an assertion scope
 * and returns the reason from schema_reason, where no value means the body passed. The last test
 * calls validate_declared directly to reach its depth limit. Messages are compared as exact text,
 * so a change of wording or of problem order in the engine shows up here.
 */
#include <morvane/engine/chain/assertions.hpp>
#include <morvane/engine/chain/declared.hpp>

#include <gtest/gtest.h>

namespace morvane::engine::chain {
namespace {

using schema::DeclaredField;
using schema::DeclaredResponse;

// Runs one schema assertion over a scope built from the arguments. The `expected` text goes in
// twice, as the assertion's own value and as the separate argument, so both always agree. With the
// defaults, the response has status 200 and the assertion reads the body.
std::optional<std::string> reason(std::string body, std::vector<DeclaredResponse> declared, std::string expected = "",
                                  schema::AssertSource source = schema::AssertSource::Body, std::uint16_t status = 200) {
    AssertionScope scope;
    auto response = std::make_shared<protocol::EngineResponse>();
    response->status = status;
    response->body = std::move(body);
    scope.response = response;
    scope.declared = std::move(declared);
    return schema_reason({source, {}, schema::AssertOp::Schema, expected}, expected, scope);
}

// Shared declaration for status 200. The `user` object is optional but its `id` is required, so
// that `id` is asked for only when a body does carry `user`.
const std::vector<DeclaredField> user_fields = {
    {"id", "integer (int64)", true, {}},
    {"name", "string", false, {}},
    {"user", "object", false, {{"id", "string", true, {}}}},
    {"tags", "array of string", false, {}},
    {"kind", "enum: a, b", true, {}},
};

TEST(DeclaredResponses, ChecksKindsAndRequiredFields) {
    const std::vector<DeclaredResponse> declared = {{"200", user_fields}, {"default", {{"error", "string", true, {}}}}};
    // Only the JSON kind is compared: 1.5 is a number and so passes for an integer, and 3 passes
    // for the enum although it is not one of its values.
    EXPECT_EQ(reason(R"({"id": 1.5, "kind": 3})", declared), std::nullopt);
    // The null `kind` counts as present and raises no problem. The two that remain are the string
    // `id` and the empty `user`, whose missing child is reported under the dotted path `user.id`.
    EXPECT_EQ(reason(R"({"id": "1", "user": {}, "kind": null})", declared),
              R"(2 problem(s) against the declared 200 schema: "id" is integer (int64) in the spec, got string; missing required field "user.id" (string))");
    // An empty array has no element to hold against the fields, so nothing is missing.
    EXPECT_EQ(reason(R"([])", declared), std::nullopt);
    // For an array body the fields are held against its first element, reported under `[]`. The
    // second element has a string `id` and no `kind`, yet the count stays at 1.
    EXPECT_EQ(reason(R"([{"kind": 1}, {"id": "x"}])", declared),
              R"(1 problem(s) against the declared 200 schema: missing required field "[].id" (integer (int64)))");
    EXPECT_EQ(reason(R"({"id": null, "kind": 1})", declared), std::nullopt);
    // Another status falls back to the default declaration.
    EXPECT_EQ(reason("{}", declared, "", schema::AssertSource::Body, 201),
              R"(1 problem(s) against the declared default schema: missing required field "error" (string))");
    // The message counts top-level fields only: the five entries of user_fields, without the
    // nested `user.id`.
    EXPECT_EQ(reason("not json", declared), "body is not JSON, but the spec declares 5 field(s) for status 200");
}

// The page sends the declared fields with their direction flags; a response is not asked for a
// writeOnly field, at any depth, and the record writes a flag only when it is set.
TEST(DeclaredResponses, AResponseIsNotAskedForItsWriteOnlyFields) {
    // Flags left out of the JSON read as unset, and a field without `children` gets an empty list,
    // which is written back as `[]` below.
    const auto declared = schema::read_json<DeclaredResponse>(schema::Json::parse(R"({"status": "200", "fields": [
        {"name": "name", "schemaType": "string", "required": true},
        {"name": "password", "schemaType": "string", "required": true, "writeOnly": true},
        {"name": "keys", "schemaType": "array of object", "children": [
            {"name": "id", "schemaType": "string", "required": true, "readOnly": true},
            {"name": "secret", "schemaType": "string", "required": true, "writeOnly": true}]}]})"));
    ASSERT_TRUE(declared) << declared.error().message;
    EXPECT_TRUE(declared->fields[1].writeOnly);
    EXPECT_TRUE(declared->fields[2].children[0].readOnly);
    EXPECT_EQ(schema::write_json(declared->fields[0]).dump(),
              R"({"name":"name","schemaType":"string","required":true,"children":[]})");
    EXPECT_EQ(schema::write_json(declared->fields[1]).dump(),
              R"({"name":"password","schemaType":"string","required":true,"children":[],"writeOnly":true})");

    // Four required fields are absent, but `password` and `secret` are writeOnly and drop out. The
    // readOnly `id` is still asked for, and the array step appears in its path as `keys[].id`.
    EXPECT_EQ(reason(R"({"keys": [{}]})", {*declared}),
              R"(2 problem(s) against the declared 200 schema: missing required field "name" (string); )"
              R"(missing required field "keys[].id" (string))");
    EXPECT_EQ(reason(R"({"name": "a", "keys": [{"id": "k"}]})", {*declared}), std::nullopt);
    // A writeOnly field a response does carry is still checked for its kind.
    EXPECT_EQ(reason(R"({"name": "a", "password": 5})", {*declared}),
              R"(1 problem(s) against the declared 200 schema: "password" is string in the spec, got number)");
}

// Each case ends with an answer that does not depend on what the body contains.
TEST(DeclaredResponses, ReasonsBeforeAnyBodyIsRead) {
    EXPECT_EQ(reason("{}", {{"200", {}}}, "", schema::AssertSource::Status),
              "the schema operator validates the response body — change the source from `status` to `body`");
    EXPECT_EQ(reason("{}", {}),
              "no declared response schema in scope — bind this request to an API provider's OpenAPI spec (the schema "
              "operator reads that endpoint's declared response)");
    // The expected text picks the declaration in place of the response's own status: the response
    // is a 200, which is declared, but 404 is looked up. With no `default` to fall back on, the
    // message lists the declared statuses.
    EXPECT_EQ(reason("{}", {{"200", {}}, {"500", {}}}, "404"),
              "the spec declares no response for status 404 (it declares 200, 500)");
    // A declaration without fields asks for nothing, so even a body that is not JSON passes.
    EXPECT_EQ(reason("not json", {{"200", {}}}), std::nullopt);
    // Only the declarations are set here; the scope holds no response, which has its own message.
    AssertionScope no_response;
    no_response.declared = {{"200", {}}};
    EXPECT_EQ(schema_reason({schema::AssertSource::Body, {}, schema::AssertOp::Schema, {}}, "", no_response),
              "no response in scope to validate against the spec");
}

TEST(DeclaredResponses, ShowsFiveProblemsAndCountsTheRest) {
    std::vector<DeclaredField> fields;
    // Seven required fields against an empty object give seven problems; the text names f0 to f4
    // and ends with `+2 more`, while the leading count still covers all seven.
    for (int i = 0; i < 7; ++i) fields.push_back({"f" + std::to_string(i), "string", true, {}});
    const auto text = reason("{}", {{"200", fields}});
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("7 problem(s) against the declared 200 schema: missing required field \"f0\""));
    EXPECT_TRUE(text->ends_with("missing required field \"f4\" (string); +2 more")) << *text;
}

TEST(DeclaredResponses, ChecksSevenLevelsOnly) {
    // Eight nested declarations of a required `x`; only the first seven levels are looked at.
    DeclaredField leaf{"x", "object", true, {{"missing", "string", true, {}}}};
    // Each pass wraps the previous declaration as the only child of a new `x`: one leaf and seven
    // wraps make eight levels.
    for (int i = 0; i < 7; ++i) leaf = DeclaredField{"x", "object", true, {leaf}};
    std::string body = "{}";
    // Six wraps give a body with six nested `x` objects, the innermost empty, so the first `x`
    // missing is the seventh, the last level still checked.
    for (int i = 0; i < 6; ++i) body = R"({"x": )" + body + "}";
    std::vector<std::string> problems;
    validate_declared({leaf}, schema::Json::parse(body), "", 0, problems);
    EXPECT_EQ(problems, std::vector<std::string>{R"(missing required field "x.x.x.x.x.x.x" (object))"});
    problems.clear();
    // One more wrap supplies the seventh `x`. What is missing now is the eighth, below the limit,
    // so no problem is reported.
    body = R"({"x": )" + body + "}";
    validate_declared({leaf}, schema::Json::parse(body), "", 0, problems);
    EXPECT_TRUE(problems.empty());
}

}  // namespace
}  // namespace morvane::engine::chain
