/*
 * Checks JSON bodies against schemas of a document and compares the messages that name what does
 * not fit. Each test writes its schemas as YAML, and problems() looks one up by name and hands it
 * to check_against_schema together with the body. The first test fixes the wording and the field
 * paths. The other two fix that the check ends on recursive schemas, branching references and long
 * bodies, and that it says so when it stops early.
 */
#include "morvane/engine/spec/schema_check.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spec/yaml_doc.hpp"

using namespace morvane::engine::spec;
using morvane::schema::Json;

namespace {

// What the check finds in `body` against the document's schema `name`.
std::vector<std::string> problems(const std::shared_ptr<const Json>& document, const std::string& name, const Json& body,
                                  ExampleFor side = ExampleFor::Request) {
    // The pointer leads into the document, so SchemaRef is given the shared pointer beside it.
    // at() throws for a name the document lacks, so a misspelt schema fails the test instead of
    // passing as no problem.
    const Json* schema = &document->at("components").at("schemas").at(name);
    return check_against_schema(SchemaRef{document, schema, 0}, body, side);
}

std::shared_ptr<const Json> document_of(std::string_view yaml) { return std::make_shared<const Json>(yaml_doc(yaml)); }

TEST(SchemaCheck, NamesEachShortfallByItsFieldPath) {
    const auto document = document_of(R"(
components:
  schemas:
    Base: {type: object, properties: {sha: {type: string}}}
    Run:
      allOf: [{$ref: '#/components/schemas/Base'}]
      type: object
      required: [id, sha, steps]
      properties:
        id: {type: string, readOnly: true}
        steps: {type: array, items: {type: object, required: [n], properties: {n: {type: integer}}}}
    Tag:
      oneOf:
        - {type: object, required: [id], properties: {id: {type: string}}}
        - {type: object, required: [id], properties: {id: {type: integer}}}
    Count: {oneOf: [{type: number, multipleOf: 3}, {type: number, multipleOf: 5}]}
)");
    // A row with an empty list of problems expects the body to fit.
    struct Case {
        const char* schema;
        const char* body;
        ExampleFor side;
        std::vector<std::string> problems;
    };
    // 15 is a multiple of both 3 and 5 and so fits two alternatives, which oneOf forbids; 7 fits
    // neither. In the Tag rows, a body of a type that no alternative allows gets one short
    // message, while an object gets the shortfall of each alternative.
    const Case cases[] = {
        {"Run", R"({"sha":"a","steps":[{"n":1}]})", ExampleFor::Request, {}},
        // The label of a field comes from whichever applied schema declares it.
        {"Run", R"({"steps":[{"n":1},{"n":"2"},{}]})", ExampleFor::Request,
         {"missing required field \"sha\" (string)", "\"steps[1].n\" is integer in the spec, got string",
          "missing required field \"steps[2].n\" (integer)"}},
        // Only a request may leave out what the server fills.
        {"Run", R"({"sha":"a","steps":[]})", ExampleFor::Any, {"missing required field \"id\" (string)"}},
        {"Tag", R"({"id":true})", ExampleFor::Request,
         {"the body fits none of its oneOf alternatives; alternative 1 (object): \"id\" is string in the spec, got "
          "boolean; alternative 2 (object): \"id\" is integer in the spec, got boolean"}},
        {"Tag", R"(["x"])", ExampleFor::Request,
         {"the body is array, which none of its oneOf alternatives allows: object, object"}},
        {"Count", "15", ExampleFor::Request,
         {"the body fits more than one of its oneOf alternatives, where only one may match: alternative 1 (number) and "
          "alternative 2 (number)"}},
        {"Count", "7", ExampleFor::Request,
         {"the body fits none of its oneOf alternatives; alternative 1 (number): the body must be a multiple of 3; "
          "alternative 2 (number): the body must be a multiple of 5"}},
    };
    // Whole lists are compared, so an additional message or another order fails too.
    for (const Case& c : cases) EXPECT_EQ(problems(document, c.schema, Json::parse(c.body), c.side), c.problems) << c.body;
}

TEST(SchemaCheck, FollowsRecursiveSchemasAsDeepAsTheBodyAndEndsReferenceLoops) {
    const auto document = document_of(R"(
components:
  schemas:
    Loop: {type: object, allOf: [{$ref: '#/components/schemas/Loop'}]}
    Node: {type: object, properties: {n: {type: integer}, child: {$ref: '#/components/schemas/Node'}}}
)");
    // The schema leads back to itself without going any deeper into the body. The loop has to end
    // there and must not count as a problem.
    EXPECT_TRUE(problems(document, "Loop", Json::object()).empty());
    Json body = {{"n", "deep"}};
    std::string path = "n";
    // Wraps the wrong value in 100 levels of child and puts "child." in front of the expected path
    // each time. The Node reference has to be followed again at every level, because the body goes
    // on.
    for (int level = 0; level < 100; ++level) {
        body = Json{{"child", body}};
        path = "child." + path;
    }
    EXPECT_EQ(problems(document, "Node", body),
              std::vector<std::string>{fmt::format("\"{}\" is integer in the spec, got string", path)});
}

TEST(SchemaCheck, ItsWorkIsBoundedByTheDocumentAndTheBody) {
    // Each level offers the next twice: walked naively, 2^40 paths lead to the leaf.
    std::string yaml = "components:\n  schemas:\n";
    constexpr int levels = 40;
    for (int level = 0; level < levels; ++level) {
        // fmt prints a doubled brace as a single one, and {0} and {1} stand for this level and the
        // next.
        yaml += fmt::format("    L{0}: {{anyOf: [{{$ref: '#/components/schemas/L{1}'}}, {{$ref: '#/components/schemas/L{1}'}}]}}\n",
                            level, level + 1);
    }
    yaml += fmt::format("    L{}: {{type: string}}\n", levels);
    yaml += "    Numbers: {type: array, items: {type: integer, minimum: 0}}\n";
    const auto document = document_of(yaml);
    // The leaf wants a string and the body is a number, so no alternative fits and none can end
    // the search early by matching.
    const auto found = problems(document, "L0", Json(5));
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found.front().starts_with("the body fits none of its anyOf alternatives")) << found.front();

    // A long body gets a bound of its size: every item is checked.
    Json numbers = Json::array();
    for (int i = 0; i < 200'000; ++i) numbers.push_back(i);
    EXPECT_TRUE(problems(document, "Numbers", numbers).empty());
    // The appended item stands at index 200000, after items from 0 to 199999 that fit. Naming
    // exactly this one proves that the check reached the end.
    numbers.push_back(-1);
    EXPECT_EQ(problems(document, "Numbers", numbers), std::vector<std::string>{"\"[200000]\" must be at least 0"});

    // A body wrong in every item is named so far, and the rest said to be there.
    const auto every = problems(document, "Numbers", Json(std::vector<int>(1'000, -1)));
    // One more than the maximum: the closing line that says there is more is added to the named
    // problems.
    ASSERT_EQ(every.size(), max_check_problems + 1);
    EXPECT_EQ(every[max_check_problems - 1], fmt::format("\"[{}]\" must be at least 0", max_check_problems - 1));
    EXPECT_EQ(every.back(), fmt::format("and more: the check names at most {} problems of one body", max_check_problems));

    // A chain of references longer than the depth bound is said to be cut, not passed in silence.
    std::string chain = "components:\n  schemas:\n";
    // Ten links past the bound, so the string type at the end, which the number 5 would break, is
    // not reached. The one message then speaks of the partial check and not of a wrong type.
    const std::size_t links = max_check_depth + 10;
    for (std::size_t link = 0; link < links; ++link) {
        chain += fmt::format("    C{}: {{allOf: [{{$ref: '#/components/schemas/C{}'}}]}}\n", link, link + 1);
    }
    chain += fmt::format("    C{}: {{type: string}}\n", links);
    const auto chained = problems(document_of(chain), "C0", Json(5));
    ASSERT_EQ(chained.size(), 1u);
    EXPECT_TRUE(chained.front().starts_with("the body was checked only in part: ")) << chained.front();
}

}  // namespace
