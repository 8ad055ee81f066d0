/*
 * Checks how condition text becomes true or false, first as bare text given to eval_condition,
 * then as rules whose placeholders are filled from variables before the text is judged.
 */
#include <morvane/engine/chain/conditions.hpp>

#include <gtest/gtest.h>

namespace morvane::engine::chain {
namespace {

TEST(Conditions, ComparisonsAndTruthValues) {
    // Numbers are compared by value when both sides read as numbers, otherwise as text: `10 > a9`
    // is false because '1' sorts before 'a', and quotes force text, so `'10' < '9'` holds. Without
    // an operator the text itself decides, which is why `0` is false but `0.0` is true.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"200 == 200.0", true}, {"\"abc\" == 'abc'", true}, {"10 > 9", true},   {"10 > a9", false},
        {"10 < 9", false},      {"'10' < '9'", true},       {"a == b != c", false}, {"a => b", false},
        {"b => a", true},       {"", false},                {"0", false},       {"FALSE", false},
        {"False", false},       {"1", true},                {"yes", true},      {"0.0", true},
        {"null", true},         {"=", true},                {"NaN == NaN", false}, {"NaN != NaN", true},
        {"inf > 1e308", true},  {"== 5", false},            {"==", true},       {" 3 >= 3 ", true},
        {"{{missing}} == x", false}, {"{{missing}}", true}, {"abc <= abd", true}, {"-1 < +1", true},
    };
    for (const auto& [text, holds] : cases) EXPECT_EQ(eval_condition(text), holds) << text;
}

TEST(Conditions, RulesResolveVariablesFirst) {
    const schema::TextMap vars = {{"status", "200"}};
    EXPECT_TRUE(rule_matches({"{{status}} == 200", "ok", ""}, vars));
    EXPECT_FALSE(rule_matches({"{{status}} != 200", "ok", ""}, vars));
    // A blank condition matches, so such a rule acts as a catch-all.
    EXPECT_TRUE(rule_matches({"   ", "any", ""}, vars));
    EXPECT_TRUE(rule_matches({"", "any", ""}, vars));
    // A placeholder with no variable stays in the text unchanged.
    EXPECT_EQ(resolve("{{status}}-{{other}}", vars), "200-{{other}}");
}

}  // namespace
}  // namespace morvane::engine::chain
