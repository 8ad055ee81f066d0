/*
 * Checks the JSONPath and XPath parsers against one JSON table of cases, then a few texts
 * directly. Each row names a path and its grammar, and holds either the expected segments or an
 * error message with its position. Parsed segments are turned back into the table's array
 * notation, so a whole path is compared as one JSON value.
 */
#include <morvane/engine/path/path_expr.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <morvane/schema/json.hpp>

namespace morvane::engine::path {
namespace {

using schema::Json;

// The steps in the shared case file's notation: [kind, ...payload].
Json to_case_json(const PathSegment& segment) {
    // std::visit needs an overload for every alternative, so a new segment kind will not compile
    // until it has a notation here.
    struct Visitor {
        Json operator()(const PathSegment::Child& s) const { return Json::array({"child", s.name}); }
        Json operator()(const PathSegment::Index& s) const { return Json::array({"index", s.index}); }
        Json operator()(const PathSegment::Wildcard&) const { return Json::array({"wildcard"}); }
        Json operator()(const PathSegment::Descendant& s) const { return Json::array({"descendant", s.name}); }
        Json operator()(const PathSegment::DescendantAll&) const { return Json::array({"descendantAll"}); }
        // A predicate holds a variant of its own, hence the second visitor. Its tag stands
        // directly in the step, as in ["position", n], with no outer "predicate" wrapper.
        Json operator()(const PathPredicate& p) const {
            struct Predicate {
                Json operator()(const PathPredicate::Position& q) const { return Json::array({"position", q.index}); }
                Json operator()(const PathPredicate::Has& q) const { return Json::array({"has", q.name}); }
                Json operator()(const PathPredicate::Compare& q) const {
                    return Json::array({"compare", q.name, q.value, q.negated});
                }
                Json operator()(const PathPredicate::Any&) const { return Json::array({"any"}); }
            };
            return std::visit(Predicate{}, p.kind);
        }
    };
    return std::visit(Visitor{}, segment.kind);
}

Json load_cases() {
    // MORVANE_SOURCE_DIR must be set to the root of the source tree before this test runs.
    const auto file = std::filesystem::path(std::getenv("MORVANE_SOURCE_DIR")) / "engine/tests/data/path_cases.json";
    std::ifstream in(file);
    return Json::parse(in).at("cases");
}

TEST(PathExpr, ParsesEveryCaseOfTheSharedTable) {
    const Json cases = load_cases();
    // An empty or cut-down table would let the loop pass without checking much.
    ASSERT_GT(cases.size(), 50u);
    for (const Json& c : cases) {
        const std::string path = c.at("path");
        const bool xpath = c.at("grammar") == "xpath";
        SCOPED_TRACE(path);
        const PathResult<PathExpr> result = xpath ? parse_xpath(path) : parse_jsonpath(path);
        if (c.contains("error")) {
            // The assertion leaves the test before std::get could throw on the wrong alternative,
            // so rows after such a mismatch are not run.
            ASSERT_TRUE(std::holds_alternative<PathError>(result));
            const PathError& error = std::get<PathError>(result);
            EXPECT_EQ(error.message, c.at("error").get<std::string>());
            EXPECT_EQ(error.at, c.at("at").get<std::size_t>());
        } else {
            ASSERT_TRUE(std::holds_alternative<PathExpr>(result)) << std::get<PathError>(result).display();
            const PathExpr& expr = std::get<PathExpr>(result);
            // Starting from an empty array lets a path without segments equal `[]` in the table.
            Json segments = Json::array();
            for (const PathSegment& segment : expr.segments) segments.push_back(to_case_json(segment));
            EXPECT_EQ(segments, c.at("segments"));
            EXPECT_EQ(expr.source, path);
            EXPECT_EQ(expr.is_xpath, xpath);
        }
    }
}

TEST(PathExpr, ErrorDisplayNamesTheCharacter) {
    // Positions count from zero: in `a.` the dot is character 1.
    const auto result = parse_jsonpath("a.");
    ASSERT_TRUE(std::holds_alternative<PathError>(result));
    EXPECT_EQ(std::get<PathError>(result).display(), "`.` needs a field name after it (at character 1)");
}

// The prefix ends at the first colon, so `a:b:c` leaves `b:c`, and the attribute marker survives
// the cut. With nothing after the colon, as in `b:`, the name is kept whole.
TEST(PathExpr, NameTestDropsPrefixesAndMapsText) {
    EXPECT_EQ(xpath_name_test("text()"), "#text");
    EXPECT_EQ(xpath_name_test("@xsi:type"), "@type");
    EXPECT_EQ(xpath_name_test("soap:Body"), "Body");
    EXPECT_EQ(xpath_name_test("a:b:c"), "b:c");
    EXPECT_EQ(xpath_name_test("b:"), "b:");
}

}  // namespace
}  // namespace morvane::engine::path
