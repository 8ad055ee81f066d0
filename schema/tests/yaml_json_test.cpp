/*
 * Tests the conversion from YAML to JSON, above all where mapping keys are not strings. There are
 * two routes: parsing to a tree and converting it, or reading the text directly into JSON. The
 * first test fixes what the tree route does with scalar and list keys, and the second runs a set
 * of documents through both routes and requires the same value or the same message.
 */
#include "morvane/schema/yaml_json.hpp"

#include <gtest/gtest.h>

using namespace morvane::schema;

TEST(YamlJson, ScalarKeysReadAsTextOnlyWhenAsked) {
    auto tree = parse_yaml_tree("200: ok\n'201': quoted\ntrue: yes\n1.5: half\n~: none\n");
    ASSERT_TRUE(tree) << tree.error().message;
    // The strict conversion refuses this tree because some of its keys are not strings.
    EXPECT_FALSE(json_of_yaml(*tree));
    auto json = json_of_yaml_keys_as_text(*tree);
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_EQ(json->dump(), R"({"200":"ok","201":"quoted","true":"yes","1.5":"half","null":"none"})");

    // Only scalar keys have a text form here, so a list as key is refused even by the lenient
    // conversion.
    auto nested = parse_yaml_tree("? [a]\n: list key\n");
    ASSERT_TRUE(nested);
    EXPECT_FALSE(json_of_yaml_keys_as_text(*nested));
}

namespace {

// Equal down to the kind of every number, which JSON equality overlooks.
bool same(const Json& a, const Json& b) {
    // Equal sizes let the object walk below advance both iterators while checking only one for the
    // end.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        // Walks both objects in step, so the same keys in a different order count as different.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a.dump() == b.dump();
}

}  // namespace

// The direct reader must answer exactly what the tree and then the conversion answer: the same
// value, or the same error text.
TEST(YamlJson, TextReadsAsTheTreeConverts) {
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    // Anchors 100 nested sequences. The cases that use it put the alias inside 40 or 10 more, so
    // expanding it gives a nesting of 140 or 110.
    const std::string deep_anchor = "a: &deep " + std::string(100, '[') + std::string(100, ']') + "\n";
    // Several cases collide only once keys become text, such as 200 and '200', and are given in
    // both orders.
    const std::string cases[] = {
        "",
        "~",
        "plain text",
        "200: ok\n'200': quoted\n",
        "'200': quoted\n200: ok\n",
        "!custom a: tagged\na: plain\n",
        "a: 1\nb: 2\na: 3\n",
        wide,
        wide + "k7: again\n",
        wide + "200: code\n'200': text\n",
        "1: a\n0x1: b\n",
        "true: 1\nTrue: 2\n",
        "1.5: a\n1.50: b\n",
        ".nan: a\n.NaN: b\n",
        "~: a\nnull: b\n",
        "? [a]\n: list key\n",
        "? {a: 1}\n: map key\nb: 2\nb: 3\n",
        "k: &k key\n*k : aliased key\n",
        "base: &b {x: 1, y: [1, 2]}\nuse: *b\nagain: *b\n",
        "a: !!int '5'\nb: !!str 5\nc: !!float 1\nd: !!bool yes\ne: !custom 7\nf: ! 8\ng: !!int x\nh: !!null ''\n",
        "n: [-0, -9223372036854775808, 18446744073709551615, 18446744073709551616, 1e400, -1e400, .inf, 0o17, 0x1F, 012]\n",
        "!custom {a: 1}\n",
        "- !seq [1]\n- !!map {a: b}\n",
        deep_anchor + "b: " + std::string(40, '[') + "*deep" + std::string(40, ']') + "\n",
        deep_anchor + "b: " + std::string(10, '[') + "*deep" + std::string(10, ']') + "\n",
        "a: [1, 2\n",
        "a: 1\n---\nb: 2\n",
    };
    for (const std::string& text : cases) {
        auto direct = parse_yaml_json_keys_as_text(text);
        auto tree = parse_yaml_tree(text);
        // A parse failure is carried over as the result, so its message is compared like a
        // conversion failure.
        auto via_tree = tree ? json_of_yaml_keys_as_text(*tree) : Result<Json>(tree.error());
        // Must stop the test on a mismatch, because the branches below use both values or both
        // errors.
        ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(via_tree)) << text;
        if (direct) {
            EXPECT_TRUE(same(*direct, *via_tree)) << text << "\n" << direct->dump() << "\n" << via_tree->dump();
        } else {
            EXPECT_EQ(direct.error().message, via_tree.error().message) << text;
        }
    }
}
