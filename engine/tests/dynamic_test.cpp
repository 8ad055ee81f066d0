/*
 * Checks the expansion of {{$...}} placeholders through expand_inline and timestamp. Random and
 * clock-based results are tested by shape, range and length, and exact text is expected where the
 * input leaves a single possible answer. Numeric output goes through one strict parser, so stray
 * characters around a number fail a test as well.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <ctime>
#include <regex>
#include <set>

#include <morvane/engine/dynamic.hpp>

using namespace morvane::engine;

namespace {

// The fixed 4 opening the third group is the version digit and [89ab] opening the fourth is the
// variant. Upper-case hex does not match.
const std::regex uuid_shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Requires the whole text to be one number: for "12x" parsing stops at the x, end is short of the
// text's end and the check fails. The failure is recorded without stopping the test, so the caller
// still gets a value back.
long long as_number(const std::string& text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    return value;
}

}  // namespace

TEST(DynamicValues, UuidsAreVersionFourAndFresh) {
    const std::string out = dynamic::expand_inline("{{$uuid}} {{$uuid ignored args}}");
    // A UUID is 36 characters long, so index 36 holds the space and the second one starts at 37.
    const std::string first = out.substr(0, 36), second = out.substr(37);
    EXPECT_TRUE(std::regex_match(first, uuid_shape)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid_shape)) << second;
    EXPECT_NE(first, second);
}

TEST(DynamicValues, RandomIntStaysWithinItsBounds) {
    struct Case {
        std::string text;
        long long lo, hi;
    };
    // Reversed bounds are swapped. A word that does not parse falls back to its own default, 0 for
    // the first and 2147483647 for the second, so "-5 x" gives -5 to 2147483647. A first number
    // too large for 64 bits counts as unparsable, which leaves 0 to 5 in the last case.
    const Case cases[] = {
        {"{{$randomInt 1 10}}", 1, 10},
        {"{{$randomInt 10 1}}", 1, 10},
        {"{{$randomInt 7 7}}", 7, 7},
        {"{{$randomInt +3 +4}}", 3, 4},
        {"{{$randomInt abc}}", 0, 2147483647},
        {"{{$randomInt}}", 0, 2147483647},
        {"{{$randomInt -5}}", -5, 2147483647},
        {"{{$randomInt -5 x}}", -5, 2147483647},
        {"{{$randomInt 2 3x}}", 2, 2147483647},
        {"{{$randomInt -9223372036854775808 -9223372036854775808}}", INT64_MIN, INT64_MIN},
        {"{{$randomInt 99999999999999999999 5}}", 0, 5},
    };
    for (const auto& c : cases) {
        std::set<long long> seen;
        for (int i = 0; i < 200; ++i) {
            long long value = as_number(dynamic::expand_inline(c.text));
            EXPECT_GE(value, c.lo) << c.text;
            EXPECT_LE(value, c.hi) << c.text;
            seen.insert(value);
        }
        // Narrow ranges may repeat by chance. With ten values or more, 200 equal draws are
        // practically impossible, so a single distinct value means the result is not random.
        if (c.hi - c.lo >= 9) {
            EXPECT_GT(seen.size(), 1u) << c.text;
        }
    }
}

TEST(DynamicValues, RandomStringLengthAndAlphabet) {
    // An explicit 0 is honoured and yields an empty string, whereas a negative or unreadable
    // length falls back to 16.
    const std::pair<std::string, std::size_t> cases[] = {
        {"{{$randomString}}", 16},      {"{{$randomString 0}}", 0},   {"{{$randomString 5}}", 5},
        {"{{$randomString +5}}", 5},    {"{{$randomString -3}}", 16}, {"{{$randomString x}}", 16},
        {"{{$randomString 300}}", 300},
    };
    for (const auto& [text, length] : cases) {
        const std::string out = dynamic::expand_inline(text);
        EXPECT_EQ(out.size(), length) << text;
        EXPECT_TRUE(std::regex_match(out, std::regex("[A-Za-z0-9]*"))) << out;
    }
}

TEST(DynamicValues, RandomStringLengthIsCapped) {
    // This length still fits in 64 bits, so it tests the cap and not the fallback to 16.
    const std::string out = dynamic::expand_inline("{{$randomString 99999999999999}}");
    EXPECT_EQ(out.size(), dynamic::max_random_string_length);
}

TEST(DynamicValues, TimestampInSecondsOrIso) {
    // Reading the clock on both sides of the call keeps the test valid when a second ticks over in
    // between.
    const long long before = static_cast<long long>(std::time(nullptr));
    const long long seconds = as_number(dynamic::expand_inline("{{$timestamp}}"));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, static_cast<long long>(std::time(nullptr)));

    const std::string iso = dynamic::expand_inline("{{$timestamp iso}}");
    EXPECT_TRUE(std::regex_match(iso, std::regex(R"(\d{4,}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << iso;
    // The argument is case-sensitive.
    const std::string upper = dynamic::expand_inline("{{$timestamp ISO}}");
    EXPECT_TRUE(std::regex_match(upper, std::regex(R"(\d+)"))) << upper;
}

TEST(DynamicValues, IsoTimestampMatchesTheSecondsCount) {
    // Both forms read the same clock; compare them as calendar values.
    const std::string iso = dynamic::timestamp(true);
    const long long seconds = as_number(dynamic::timestamp(false));
    std::tm parts{};
    ASSERT_NE(strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr);
    // timegm reads the fields as UTC, matching the Z suffix; mktime would shift them by the local
    // zone.
    const long long from_iso = static_cast<long long>(timegm(&parts));
    EXPECT_LE(seconds - from_iso, 1);
    EXPECT_GE(seconds - from_iso, 0);
}

TEST(DynamicValues, AnythingElseStaysAsWritten) {
    // An unknown name does not stop later placeholders from expanding. The first }} closes a
    // placeholder, so extra braces stay as text, and a space before the $ means it is no dynamic
    // value at all.
    const std::pair<std::string, std::string> cases[] = {
        {"{{$other}}", "{{$other}}"},
        {"{{$uuid", "{{$uuid"},
        {"{{$}}", "{{$}}"},
        {"{{$   }}", "{{$   }}"},
        {"{{$Uuid}}", "{{$Uuid}}"},
        {"a {{$other}} {{$randomInt 4 4}}", "a {{$other}} 4"},
        {"{{$randomInt 1 1}}}}", "1}}"},
        {"{{{$randomInt 2 2}}", "{2"},
        {"{{ $uuid }}", "{{ $uuid }}"},
        {"plain", "plain"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(dynamic::expand_inline(text), expected) << text;
}

TEST(DynamicValues, WhiteSpaceInsideIsIgnored) {
    EXPECT_TRUE(std::regex_match(dynamic::expand_inline("{{$ uuid }}"), uuid_shape));
    // Tabs, newlines and repeated spaces all separate words, and equal bounds leave 3 as the one
    // possible result.
    EXPECT_EQ(dynamic::expand_inline("{{$\trandomInt  3\n3 }}"), "3");
}
