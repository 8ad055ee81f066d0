/*
 * Pins down how YAML text becomes a YamlValue tree and how a tree becomes text again. Parsing and
 * emitting both return a result that holds either a value or an error, so the tests assert success
 * before they dereference it. Scalars are compared by kind as well as content, since the text
 * alone decides between null, boolean, number and string.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "morvane/schema/yaml.hpp"

using namespace morvane::schema;

TEST(YamlTree, PlainScalarsResolveByContent) {
    // Quotes or a leading zero keep digits a string, so 0123 is neither 123 nor octal 83. The last
    // number is 2^64, one past the largest unsigned 64-bit integer, so it falls back to Float.
    auto doc = parse_yaml_tree(
        "n: ~\ne:\nb: True\ni: -12\nh: 0x1f\nf: 1.5\nx: 1e3\ns: '12'\nz: 0123\ninf: -.inf\nbig: 18446744073709551616\n");
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_TRUE(doc->find("n")->is_null());
    EXPECT_TRUE(doc->find("e")->is_null());
    EXPECT_EQ(*doc->find("b"), YamlValue::boolean(true));
    EXPECT_EQ(*doc->find("i"), YamlValue::neg_int(-12));
    EXPECT_EQ(*doc->find("h"), YamlValue::pos_int(31));
    EXPECT_EQ(*doc->find("f"), YamlValue::floating(1.5));
    EXPECT_EQ(*doc->find("x"), YamlValue::floating(1000));
    EXPECT_EQ(*doc->find("s"), YamlValue::string("12"));
    EXPECT_EQ(*doc->find("z"), YamlValue::string("0123"));
    EXPECT_EQ(*doc->find("inf"), YamlValue::floating(-HUGE_VAL));
    EXPECT_EQ(doc->find("big")->number_type(), YamlValue::NumberType::Float);
}

TEST(YamlTree, NumbersBeyondADoubleBecomeInfinityOrZero) {
    // The whole magnitude decides, not the exponent alone: +0.001e312 is 1e309, above the double
    // maximum of about 1.8e308. The twenty-digit exponents would themselves overflow a 64-bit
    // integer.
    const std::pair<const char*, double> cases[] = {
        {"1e400", HUGE_VAL}, {"-1e999", -HUGE_VAL}, {"+0.001e312", HUGE_VAL}, {"1e-400", 0.0}, {"-1000e-400", -0.0},
        {"1e99999999999999999999", HUGE_VAL}, {"1e-99999999999999999999", 0.0},
    };
    for (const auto& [text, expected] : cases) {
        auto doc = parse_yaml_tree(text);
        ASSERT_TRUE(doc) << text;
        ASSERT_EQ(doc->number_type(), YamlValue::NumberType::Float) << text;
        EXPECT_EQ(doc->as_double(), expected) << text;
        // -0.0 == 0.0 holds, so only the sign bit shows that -1000e-400 kept its minus.
        EXPECT_EQ(std::signbit(doc->as_double()), std::signbit(expected)) << text;
    }
}

TEST(YamlTree, TagsAndAliases) {
    auto doc = parse_yaml_tree("a: !gzip\nb: &x {k: v}\nc: *x\nd: !!str 5\n");
    ASSERT_TRUE(doc) << doc.error().message;
    const YamlValue* a = doc->find("a");
    ASSERT_EQ(a->kind(), YamlValue::Kind::Tagged);
    EXPECT_EQ(a->tag(), "!gzip");
    EXPECT_TRUE(a->tagged_value().is_null());
    EXPECT_EQ(*doc->find("c"), *doc->find("b"));
    EXPECT_EQ(*doc->find("d"), YamlValue::string("5"));
}

TEST(YamlTree, EditingAndEmitting) {
    auto doc = parse_yaml_tree("formatVersion: 1\nname: x\n");
    ASSERT_TRUE(doc);
    doc->set("formatVersion", YamlValue::pos_int(2));
    doc->set("extra", YamlValue::sequence({YamlValue::string("true"), YamlValue::null()}));
    EXPECT_TRUE(doc->erase("name"));
    EXPECT_FALSE(doc->erase("name"));
    // The replaced key keeps its place, and the string true is quoted because it would otherwise
    // read back as a boolean.
    EXPECT_EQ(*emit_yaml(*doc), "formatVersion: 2\nextra:\n- 'true'\n- null\n");
    EXPECT_EQ(*emit_yaml(YamlValue::tagged("!gzip", YamlValue::null())), "!gzip\n");
    auto back = parse_yaml_tree(*emit_yaml(*doc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *doc);
}

TEST(YamlTree, EmittingFailsWholeWhenLibyamlRefusesANode) {
    // The byte e9 opens a multi-byte UTF-8 sequence that nothing completes. In the second case a
    // valid item precedes the refused one, yet the result is an error rather than partial text.
    const std::pair<YamlValue, const char*> cases[] = {
        {YamlValue::mapping({{YamlValue::string("k"), YamlValue::string("caf\xe9")}}),
         "cannot write YAML: a text or tag is not valid UTF-8"},
        {YamlValue::sequence({YamlValue::string("a"), YamlValue::tagged("", YamlValue::null())}),
         "cannot write YAML: tag value must not be empty"},
    };
    for (const auto& [value, message] : cases) {
        auto text = emit_yaml(value);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error().message, message);
    }
}

TEST(YamlTree, SyntaxErrorsCarryThePosition) {
    auto doc = parse_yaml_tree("a: [1, 2\nb: 3\n");
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().message.find(" at line "), std::string::npos) << doc.error().message;
    // Empty input is a null document, not a syntax error.
    EXPECT_TRUE(parse_yaml_tree("")->is_null());
}
