/*
 * Pins the text produced by the utility generators and by chain::transform, above all for odd
 * input. Bad arguments mostly fall back to a default or an empty string rather than an error, and
 * the generators' random results are checked by range or pattern.
 */
#include <morvane/engine/chain/transform.hpp>
#include <morvane/engine/dynamic_utility.hpp>

#include <regex>

#include <gtest/gtest.h>

namespace morvane::engine {
namespace {

using schema::UtilityFn;

// An error fails the test and returns an empty string, so a case that expects "" cannot pass by
// accident.
std::string run(UtilityFn fn, schema::TextMap args, std::int64_t iteration = 0) {
    auto value = dynamic::eval_utility({fn, "v", std::move(args)}, iteration);
    EXPECT_TRUE(value.ok());
    return value.ok() ? value.value() : "";
}

TEST(Utility, RandomIntDrawsBetweenTheOrderedBounds) {
    EXPECT_EQ(run(UtilityFn::RandomInt, {{"min", "5"}, {"max", "5"}}), "5");
    for (int i = 0; i < 200; ++i) {
        // Bounds in the wrong order are swapped: 10 and 1 draw from 1 to 10.
        const long swapped = std::stol(run(UtilityFn::RandomInt, {{"min", "10"}, {"max", "1"}}));
        EXPECT_TRUE(swapped >= 1 && swapped <= 10);
        const long fallback = std::stol(run(UtilityFn::RandomInt, {{"min", "abc"}, {"max", "3"}}));
        EXPECT_TRUE(fallback >= 0 && fallback <= 3);
        // A missing min counts as 0, so with max -5 the range becomes -5 to 0.
        const long negative = std::stol(run(UtilityFn::RandomInt, {{"max", "-5"}}));
        EXPECT_TRUE(negative >= -5 && negative <= 0);
    }
}

TEST(Utility, RandomStringLengthsAreBounded) {
    EXPECT_EQ(run(UtilityFn::RandomString, {{"length", "0"}}), "");
    // Negative or fractional lengths give the default 16, while zero is kept and a huge length is
    // capped.
    EXPECT_EQ(run(UtilityFn::RandomString, {{"length", "-3"}}).size(), 16u);
    EXPECT_EQ(run(UtilityFn::RandomString, {{"length", "2.5"}}).size(), 16u);
    EXPECT_EQ(run(UtilityFn::RandomString, {{"length", "99999999999"}}).size(), dynamic::max_utility_string_length);
    EXPECT_TRUE(std::regex_match(run(UtilityFn::RandomString, {}), std::regex("[A-Za-z0-9]{16}")));
}

TEST(Utility, SequencesListsAndTimestamps) {
    const schema::TextMap seq = {{"start", "100"}, {"step", "10"}};
    EXPECT_EQ(run(UtilityFn::Sequence, seq, 2), "120");
    // An unreadable step counts as 1: 100 + 2 × 1 = 102.
    EXPECT_EQ(run(UtilityFn::Sequence, {{"start", "100"}, {"step", "x"}}, 2), "102");
    EXPECT_EQ(run(UtilityFn::Sequence, {}, 7), "7");
    // The sum wraps round at 64 bits.
    EXPECT_EQ(run(UtilityFn::Sequence, {{"start", "9223372036854775807"}}, 1), "-9223372036854775808");
    const schema::TextMap list = {{"values", "a, b, c"}};
    // The index wraps both ways: 3 of 3 is the first entry, -1 the last.
    EXPECT_EQ(run(UtilityFn::List, list, 3), "a");
    EXPECT_EQ(run(UtilityFn::List, list, -1), "c");
    EXPECT_EQ(run(UtilityFn::List, {{"values", "a,,b"}}, 1), "");
    EXPECT_EQ(run(UtilityFn::List, {}, 1), "");
    EXPECT_TRUE(std::regex_match(run(UtilityFn::Timestamp, {{"format", "ISO"}}), std::regex("[0-9]+")));
    EXPECT_TRUE(std::regex_match(run(UtilityFn::Timestamp, {{"format", "iso"}}),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    EXPECT_TRUE(std::regex_match(run(UtilityFn::Uuid, {}),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(Transform, Operations) {
    // Length counts characters, not bytes. Decoding gives "" for missing padding, stray trailing
    // bits or bytes that are not UTF-8, and an unknown operation such as "Trim" returns its input.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"trim", "\u00a0 x y \n", "x y"},
        {"length", "aéb", "3"},
        {"uppercase", "straße", "STRASSE"},
        {"lowercase", "ÀB", "àb"},
        {"uppercase", "i", "I"},
        {"base64encode", "abc", "YWJj"},
        {"base64encode", "ab", "YWI="},
        {"base64encode", "a", "YQ=="},
        {"base64decode", " YWJj\n", "abc"},
        {"base64decode", "YQ==", "a"},
        {"base64decode", "YWJ", ""},
        {"base64decode", "YR==", ""},
        {"base64decode", "/w==", ""},
        {"Trim", " x ", " x "},
        {"jsonpath", R"({"a": {"b": [1, 2]}})", "[1,2]"},
        {"jsonpath", "plain", ""},
    };
    const schema::TextMap config = {{"path", "a.b"}};
    for (const auto& [op, input, output] : cases) EXPECT_EQ(chain::transform(op, input, config), output) << op << " " << input;
    // Markup with no path configured gives its text.
    EXPECT_EQ(chain::transform("jsonpath", "<a>t</a>", {}), "t");
}

}  // namespace
}  // namespace morvane::engine
