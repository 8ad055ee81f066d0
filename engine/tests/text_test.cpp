/*
 * Checks the engine's text helpers against tables of small inputs: UTF-8 repair and validation,
 * ASCII case folding, and in-place replacement. Table rows carry their expected result, and a
 * failure prints the input that caused it. The tests share no state.
 */
#include <gtest/gtest.h>

#include <morvane/engine/text.hpp>

using namespace morvane::engine;

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    // Literals are split, as in "\xA9" "89abcdef", because a hex escape would otherwise take in
    // the digits after it.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"caf\xE9", "caf" + r},
        {"\xF0\x9F\x98", r},           // a cut 4-byte character is one maximal subpart
        {"\xF0\x9F\x98x", r + "x"},
        {"\xC0\xAF", r + r},           // overlong
        {"\xED\xA0\x80", r + r + r},   // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\x80", r},
        // Past runs of ASCII read eight bytes at a time: faults and characters on and across word edges.
        {"0123456789abcdef\xE9", "0123456789abcdef" + r},
        {"0123456\xC3\xA9" "89abcdef", "0123456\xC3\xA9" "89abcdef"},
        {"01234567\xF0\x9F\x98" "01234567", "01234567" + r + "01234567"},
        {"0123456789abcde\xC3", "0123456789abcde" + r},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8_lossy(in), out) << in;
        // Repair has to leave valid text alone and change everything else, so a row with equal
        // columns must also pass validation.
        EXPECT_EQ(is_valid_utf8(in), in == out) << in;
    }
}

TEST(AsciiCase, OnlyLettersFold) {
    EXPECT_TRUE(equals_ignoring_ascii_case("Content-Type", "content-type"));
    EXPECT_FALSE(equals_ignoring_ascii_case("content-type", "content-typ"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
    // '[' and '{' differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would match
    // them.
    EXPECT_FALSE(equals_ignoring_ascii_case("a[", "A{"));
}

// One helper serves substitution, route rewrites, pointer unescaping and server variables.
TEST(ReplaceAll, LeftToRightAndNeverSearchesAReplacementAgain) {
    struct Case {
        std::string text, from, to, out;
    };
    // Growing "aaa" by a to aa would never end if output were searched again; an empty search
    // string changes nothing.
    const Case cases[] = {
        {"{{a}} and {{a}}", "{{a}}", "x", "x and x"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"a~01", "~0", "~", "a~1"},
        {"abab", "ab", "", ""},
        {"none here", "{x}", "y", "none here"},
        {"left as is", "", "y", "left as is"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        replace_all(text, c.from, c.to);
        EXPECT_EQ(text, c.out) << c.text << " / " << c.from;
    }
}
