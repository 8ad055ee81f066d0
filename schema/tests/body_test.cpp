/*
 * Checks how Body and its list of BodyPart records read and write in the three forms, and the
 * helper that makes a body from two texts. Much of it concerns absent, null and empty values,
 * whose meaning depends on the field and on the form. Errors met below the top level in YAML text
 * also carry a path and a position.
 */
#include <gtest/gtest.h>

#include "morvane/schema/body.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

// Function pointers let a table row name its form in one word; the part_ ones read a single
// BodyPart instead of a Body.
constexpr auto yaml = &rewrite_yaml<Body>;
constexpr auto tree = &rewrite_tree<Body>;
constexpr auto json = &rewrite_json<Body>;
constexpr auto part_json = &rewrite_json<BodyPart>;
constexpr auto part_yaml = &rewrite_yaml<BodyPart>;

// Keys stand in declaration order, as the messages print them. A new or moved field changes these
// lists, the order of written keys and the positions in a JSON array.
const std::string body_keys = "one of `contentType`, `content`, `kind`, `parts`, `filePath`, `noContentType`";
const std::string part_keys = "one of `name`, `kind`, `value`, `filePath`, `contentType`, `fileName`";

}  // namespace

TEST(Body, TextHelperMakesABodyWithOnlyTheTwoTexts) {
    // Both texts are required keys, so they are written even when empty.
    EXPECT_EQ(write_json_text(Body::text("", "")), R"({"contentType":"","content":""})");
    const std::string owned = "{}";
    // The array gives the first two fields and leaves the rest at their defaults, so equality also
    // proves that the helper sets nothing else.
    EXPECT_TRUE(Body::text("application/json", owned) == *read_json<Body>(Json::parse(R"(["application/json","{}"])")));
}

TEST(Body, RoundTripsInEveryForm) {
    Body body;
    body.contentType = "multipart/form-data";
    body.content = "";
    body.kind = BodyKind::Multipart;
    // Part a has texts that are set but empty and must not come back as none. The "42" of part b
    // must stay a text, so YAML has to quote it for the tree.
    body.parts = {{"a", BodyPartKind::File, "", "data/photo.png", "", ""}, {"b", {}, "42", {}, {}, {}}};
    body.filePath = "";
    expect_round_trip(body);
    // The final line break belongs to the content and must survive in each form.
    expect_round_trip(Body::text("text/plain", "two\nlines\n"));
    expect_round_trip(BodyPart{"only", {}, {}, {}, {}, {}});
}

// For kind and filePath null means absent. For parts, JSON null and a ~ in YAML text are errors,
// while an empty value in YAML text, or a ~ read through the tree, gives the empty list.
TEST(Body, ReadsAndWritesAsItsRulesSay) {
    // A null still uses up its key, so `kind: ~` followed by `kind: text` is a duplicate. In a
    // JSON array the two texts are the least and six elements the most, which is why one and seven
    // fail.
    check_rewrites({
        {"two texts are written alone, contentType first", yaml, "content: ''\ncontentType: text/plain\n",
         "contentType: text/plain\ncontent: ''\n"},
        {"null kind and file path are absent; empty parts are left out", yaml,
         "contentType: a\ncontent: b\nkind: ~\nparts: []\nfilePath:\n", "contentType: a\ncontent: b\n"},
        {"a present empty file path is kept", json, R"({"contentType":"a","content":"b","filePath":""})",
         R"({"contentType":"a","content":"b","filePath":""})"},
        {"every key, in declaration order", json,
         R"({"filePath":"f","parts":[{"name":"p"}],"kind":"file","content":"c","contentType":"t"})",
         R"({"contentType":"t","content":"c","kind":"file","parts":[{"name":"p"}],"filePath":"f"})"},
        {"neither text names contentType", yaml, "kind: text\n", "missing field `contentType`"},
        {"content is required too", json, R"({"contentType":"a"})", "missing field `content`"},
        {"an unknown key lists the six keys", json, R"({"type":"x"})", "unknown field `type`, expected " + body_keys},
        {"kind in another case", json, R"({"contentType":"a","content":"b","kind":"Text"})",
         "unknown variant `Text`, expected one of `text`, `multipart`, `file`"},
        {"a second kind after a null one", yaml, "contentType: a\ncontent: b\nkind: ~\nkind: text\n",
         "duplicate field `kind`"},
        {"JSON parts null is refused", json, R"({"contentType":"a","content":"b","parts":null})",
         "invalid type: null, expected a sequence"},
        {"YAML text parts ~ is refused", yaml, "contentType: a\ncontent: b\nparts: ~\n",
         "parts: invalid type: unit value, expected a sequence at line 3 column 8"},
        {"tree parts ~ is the empty list", tree, "contentType: a\ncontent: b\nparts: ~\n", "contentType: a\ncontent: b\n"},
        {"an empty parts value is the empty list", yaml, "contentType: a\ncontent: b\nparts:\n",
         "contentType: a\ncontent: b\n"},
        {"a body is not a sequence in YAML", yaml, "- a\n- b\n", "invalid type: sequence, expected struct Body"},
        {"positional: one text is too short", json, R"(["a"])", "invalid length 1, expected struct Body with 6 elements"},
        {"positional: seven elements are too many", json, R"(["a","b",null,[],null,false,null])",
         "invalid length 7, expected fewer elements in array"},
        {"a body without a content type says so; one with the default says nothing", yaml,
         "contentType: ''\ncontent: ''\nkind: file\nfilePath: up.bin\nnoContentType: true\n",
         "contentType: ''\ncontent: ''\nkind: file\nfilePath: up.bin\nnoContentType: true\n"},
        {"noContentType false is left out", json, R"({"contentType":"","content":"","noContentType":false})",
         R"({"contentType":"","content":""})"},
    });
}

// Only name is required, and kind does not restrict the other keys: a text part keeps its filePath
// and fileName.
TEST(BodyPart, ReadsAndWritesAsItsRulesSay) {
    check_rewrites({
        {"only a name is written alone", part_yaml, "name: f\n", "name: f\n"},
        {"keys come back in declaration order", part_yaml, "fileName: x.png\nkind: file\nname: f\n",
         "name: f\nkind: file\nfileName: x.png\n"},
        {"empty value kept; null ones absent", part_json,
         R"({"name":"f","value":"","filePath":null,"contentType":null,"fileName":null,"kind":null})",
         R"({"name":"f","value":""})"},
        {"a text part keeps its file keys", part_json, R"({"name":"f","kind":"text","filePath":"p","fileName":"n"})",
         R"({"name":"f","kind":"text","filePath":"p","fileName":"n"})"},
        {"YAML text takes a plain 42 and ~ name as texts", part_yaml, "name: ~\nvalue: 42\n", "name: '~'\nvalue: '42'\n"},
        {"JSON value must be a string", part_json, R"({"name":"f","value":42})", "invalid type: integer `42`, expected a string"},
        {"kind in another case", part_json, R"({"name":"f","kind":"File"})",
         "unknown variant `File`, expected `text` or `file`"},
        {"an unknown key lists the six keys", part_json, R"({"name":"f","mime":"x"})",
         "unknown field `mime`, expected " + part_keys},
        {"positional: a name, a null and a value", part_json, R"(["f",null,"v"])", R"({"name":"f","value":"v"})"},
        {"positional: empty", part_json, "[]", "invalid length 0, expected struct BodyPart with 6 elements"},
        {"positional: seven elements", part_json, R"(["f",null,null,null,null,null,null])",
         "invalid length 7, expected fewer elements in array"},
        {"an empty part in the list lacks its name", yaml, "contentType: a\ncontent: b\nparts:\n  - {}\n",
         "parts[0]: missing field `name` at line 4 column 5"},
        {"a single part is no list", json, R"({"contentType":"a","content":"b","parts":{"name":"f"}})",
         "invalid type: map, expected a sequence"},
    });
}
