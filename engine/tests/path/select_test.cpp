/*
 * Runs paths of both grammars over JSON and XML bodies through select_from_body. The helper run()
 * flattens its three outcomes, selected text, no match and error, into one string, so the tables
 * can list all of them as plain text. The last tests cover bodies that do not parse, the cap on
 * matches and the printing of locations.
 */
#include <morvane/engine/path/select.hpp>

#include <gtest/gtest.h>

namespace morvane::engine::path {
namespace {

// The selected text, "<none>" for no selection, or "error: " and the message.
std::string run(std::string_view body, std::string_view path) {
    const Selection selection = select_from_body(body, path);
    // Errors are ruled out first, so that the std::get below finds the optional.
    if (const auto* error = std::get_if<SelectError>(&selection)) return "error: " + error->display();
    const auto& selected = std::get<std::optional<Selected>>(selection);
    return selected ? selected->text : "<none>";
}

constexpr std::string_view json_body = R"({
  "data": {"a": 1, "b": "two", "c": [true, null]},
  "items": [{"id": 1, "n": "x"}, {"id": 2, "n": "y", "sub": {"id": 3}}],
  "a.b": "dotted key",
  "a b": 5,
  "s": "abc"
})";

// The lines differ on purpose: C3 has no type attribute, D4 holds text instead of a sku element,
// and the note mixes text with a child element under a prefix.
constexpr std::string_view xml_body =
    "<order xmlns:x='urn:x'>"
    "<line sku='A1' type='a'><sku>1</sku></line>"
    "<line sku='B2' type='b'><sku>2</sku></line>"
    "<line sku='C3'><sku>3</sku></line>"
    "<line sku='D4' type='a'>four</line>"
    "<x:note>hi <b>there</b></x:note>"
    "</order>";

struct Case {
    std::string_view body;
    std::string_view path;
    std::string expected;
};

TEST(Select, JsonBodies) {
    const std::vector<Case> cases = {
        {json_body, "data.a", "1"},
        {json_body, "$.data.b", "two"},
        {json_body, "data.b", "two"},
        {json_body, "data.c", "[true,null]"},
        {json_body, "items[0].id", "1"},
        {json_body, "items.1.n", "y"},
        {json_body, "items[5].id", "<none>"},
        {json_body, "items[0].missing", "<none>"},
        {json_body, "items[*].id", "[1,2]"},
        {json_body, "..id", "[1,2,3]"},
        {json_body, "..nothing", "[]"},
        {json_body, "['a.b']", "dotted key"},
        {json_body, "['a b']", "5"},
        {json_body, "data.*", "[1,\"two\",[true,null]]"},
        {"\"abc\"", "  ", "abc"},
        {R"({"x": [1, {"y": 2}]})", "", "{\"x\":[1,{\"y\":2}]}"},
        {json_body, "/items/0/id", "1"},
        {json_body, "/items/*[n='y']/id", "[2]"},
        {R"({"v": [{"n": 1}, {"n": "1"}, {"n": 2}]})", "/v/*[n=1]/n", "[1,\"1\"]"},
        {json_body, "/data[1]/*",
         "error: path '/data[1]/*' matched 3 nodes (data.a, data.b, data.c) — add `[1]` to pick one, or `[*]` to take "
         "them all"},
        {json_body, "items.*.id.x", "[]"},
        {json_body, "data.a/b",
         "error: `/` is not part of a dotted path — an XPath expression must start with `/` (try `/order/line`), or "
         "quote the key if it really contains a slash (`['a/b']`) (at character 6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(run(c.body, c.path), c.expected);
    }
}

TEST(Select, XmlBodies) {
    const std::vector<Case> cases = {
        {xml_body, "/order/line[2]/@sku", "B2"},
        {xml_body, "/order/line[*]", "[\"1\",\"2\",\"3\",\"four\"]"},
        {xml_body, "/order/line[*]/@sku", "[\"A1\",\"B2\",\"C3\",\"D4\"]"},
        {xml_body, "/order/line/sku[1]", "1"},
        {xml_body, "/order/line[@type!='a']/@sku", "B2"},
        {xml_body, "/order/line[@type='a'][2]/@sku", "D4"},
        {xml_body, "/order/line[4]/text()", "four"},
        {xml_body, "/order/x:note", "hi there"},
        {xml_body, "/order/note/text()", "hi"},
        {xml_body, "//b", "[\"there\"]"},
        {xml_body, "order.note.b", "there"},
        {xml_body, "/order/line[1]/@sku", "A1"},
        {"<a x='1'>t<b/></a>", "/a/*", "[\"\",\"t\",\"1\"]"},
        {"<a x='1'/>", "a.@x", "1"},
        {"<x><x>in</x>out</x>", "//x", "[\"inout\",\"in\"]"},
        {"<a> one <b>two</b> </a>", " ", "one two"},
        {xml_body, "/order/line/@sku",
         "error: path '/order/line/@sku' matched 4 nodes (order.line['@sku'] #1, order.line['@sku'] #2, "
         "order.line['@sku'] #3, and 1 more) — add `[1]` to pick one, or `[*]` to take them all"},
        {xml_body, "order.line.@sku",
         "error: path 'order.line.@sku' matched 4 nodes (order.line['@sku'] #1, order.line['@sku'] #2, "
         "order.line['@sku'] #3, and 1 more) — a dotted path cannot pick one of several sibling nodes in XML; write "
         "it as XPath instead — `/order/line[1]/@sku` for the first, `/order/line[*]/@sku` for all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(run(c.body, c.path), c.expected);
    }
}

TEST(Select, BodiesThatAreNeitherJsonNorXml) {
    // Byte 6 is the start of `</a>`, after the three bytes each of `<a>` and `<b>`.
    EXPECT_EQ(run("<a><b></a>", "a"), "error: not XML (closing tag `</a>` does not match the open `<b>` at byte 6)");
    EXPECT_TRUE(run("plain text", "a").starts_with("error: not JSON ("));
    // The brackets are never closed, yet the depth limit is what gets reported, since it is
    // reached long before the end of the input.
    std::string deep(100000, '[');
    EXPECT_EQ(run(deep, "..x"), "error: not JSON (the body nests deeper than 512 levels)");
}

TEST(Select, AmbiguousShowsLocationsOnceEachWhenTheyDiffer) {
    // `a[1]` is the array itself, the first match of `a`, and not its second element. The two
    // matches below it have different locations, so neither needs a number.
    EXPECT_EQ(run(R"({"a": [1, 2]})", "/a[1]/*"),
              "error: path '/a[1]/*' matched 2 nodes (a[0], a[1]) — add `[1]` to pick one, or `[*]` to take them all");
    EXPECT_EQ(run(R"({"a": [1, 2]})", "a..*"), "[1,2]");
}

TEST(Select, AStepKeepsAtMostTwentyThousandMatches) {
    std::string body = "[";
    // Builds [[0],[1],...,[20004]], five more inner arrays than a step may keep.
    for (int i = 0; i < 20005; ++i) body += (i ? ",[" : "[") + std::to_string(i) + "]";
    body += "]";
    const std::string all = run(body, "[*][*]");
    EXPECT_TRUE(all.ends_with(",19999]")) << all.substr(all.size() - 20);
    // The walk lists each inner array just before its number, so 20000 matches make 10000 pairs
    // and the last one is [9999],9999.
    const std::string descendants = run(body, "..*");
    EXPECT_TRUE(descendants.ends_with(",[9999],9999]")) << descendants.substr(descendants.size() - 20);
}

TEST(Select, LocationTexts) {
    // A step with the flag set prints its index, the others print their name. Names that do not
    // fit the dotted form, such as one with a space or an empty one, are quoted in brackets.
    EXPECT_EQ(location_to_string({{false, "items"}, {true, {}, 0}, {false, "id"}}), "items[0].id");
    EXPECT_EQ(location_to_string({{false, "data"}, {false, "a b"}}), "data['a b']");
    EXPECT_EQ(location_to_string({{false, "x"}, {false, ""}}), "x['']");
}

}  // namespace
}  // namespace morvane::engine::path
