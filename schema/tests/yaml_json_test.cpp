#include "morvane/schema/yaml_json.hpp"

#include <gtest/gtest.h>

using namespace morvane::schema;

TEST(YamlJson, ScalarKeysReadAsTextOnlyWhenAsked) {
    auto tree = parse_yaml_tree("200: ok\n'201': quoted\ntrue: yes\n1.5: half\n~: none\n");
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_FALSE(json_of_yaml(*tree));
    auto json = json_of_yaml_keys_as_text(*tree);
    ASSERT_TRUE(json) << json.error().message;
    EXPECT_EQ(json->dump(), R"({"200":"ok","201":"quoted","true":"yes","1.5":"half","null":"none"})");

    auto nested = parse_yaml_tree("? [a]\n: list key\n");
    ASSERT_TRUE(nested);
    EXPECT_FALSE(json_of_yaml_keys_as_text(*nested));
}
