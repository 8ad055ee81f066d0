/*
 * Checks the text-level building blocks of assertions: printing and reading numbers, ranges, count
 * predicates, lists, quoted text and small arithmetic. The readers report bad input by returning
 * no value, so the tables pair accepted text with its result and list rejected text separately or
 * with an empty result. The number syntax of parse_number and that of eval_number differ on
 * purpose-made cases below, so a change to one should not be assumed to hold for the other.
 */
#include <morvane/engine/chain/math.hpp>
#include <morvane/engine/chain/predicates.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace morvane::engine::chain {
namespace {

TEST(NumberText, PrintsWholeNumbersAndShortestDecimalsWithoutExponents) {
    // Values print with just enough digits to read back as the same double, hence the long form of
    // 0.1 + 0.2. Large and small values are written out in full, and negative zero loses its sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {3.0, "3"},
        {-0.0, "0"},
        {-2.0, "-2"},
        {2.5, "2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000"},
        {999999999999999.0, "999999999999999"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : cases) {
        // Both printers must give the same text for every value in the table.
        EXPECT_EQ(trim_num(value), text);
        EXPECT_EQ(format_number(value), text);
    }
}

TEST(NumberSyntax, ReadsDecimalsAndSpecialWordsOnly) {
    const std::vector<std::pair<std::string, double>> reads = {
        {" 42 ", 42}, {"+1", 1}, {"-.5", -0.5}, {"5.", 5}, {"1e3", 1000}, {"1E-3", 0.001}, {"Infinity", INFINITY}, {"-inf", -INFINITY},
    };
    for (const auto& [text, value] : reads) EXPECT_EQ(parse_number(text), value) << text;
    // NaN never equals itself, so it cannot go into the table above, which compares with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*parse_number("NaN")));
    for (const std::string text : {"", " ", "0x10", "1_000", "1,5", "1 000", ".", "e3", "1e", "++1"}) {
        EXPECT_EQ(parse_number(text), std::nullopt) << text;
    }
}

TEST(Ranges, SplitAtTwoPointsOrACommaAndOrderTheBounds) {
    using Range = std::optional<std::pair<double, double>>;
    EXPECT_EQ(parse_range("1..10"), (Range{{1, 10}}));
    EXPECT_EQ(parse_range(" 1 .. 10 "), (Range{{1, 10}}));
    EXPECT_EQ(parse_range("10..1"), (Range{{1, 10}}));
    EXPECT_EQ(parse_range("1,10"), (Range{{1, 10}}));
    EXPECT_EQ(parse_range("-5..-1"), (Range{{-5, -1}}));
    // The split falls at the first two points, leaving `1` and `.5`; ordering the bounds then
    // gives 0.5 to 1.
    EXPECT_EQ(parse_range("1...5"), (Range{{0.5, 1}}));
    EXPECT_EQ(parse_range("5,5"), (Range{{5, 5}}));
    for (const std::string text : {"1-5", "..5", "a..b", "5"}) EXPECT_EQ(parse_range(text), std::nullopt) << text;
}

TEST(CountPredicates, ParseHoldAndDescribe) {
    struct Case {
        std::string text;
        std::optional<std::string> described;
    };
    // Described text is normalised: `=3` and `==3` both become `3`, and `5,1` becomes `1..5`. An
    // empty `described` means parsing must fail, as for an operator placed before a range.
    const std::vector<Case> cases = {
        {"3", "3"},     {"=3", "3"},        {"==3", "3"},    {"!=0", "!= 0"}, {">= 1", ">= 1"}, {"<10", "< 10"},
        {">2", "> 2"},  {"<=4", "<= 4"},    {"1..5", "1..5"}, {"5,1", "1..5"}, {"2.5", "2.5"},   {"1.5", "1.5"},
        {"", {}},       {"!3", {}},         {"abc", {}},     {">x", {}},      {">=1..5", {}},
    };
    for (const Case& c : cases) {
        const auto predicate = NumPredicate::parse(c.text);
        EXPECT_EQ(predicate ? std::optional(predicate->describe()) : std::nullopt, c.described) << c.text;
    }
    // Ranges include both ends.
    const auto range = *NumPredicate::parse("1..5");
    EXPECT_TRUE(range.holds(1));
    EXPECT_TRUE(range.holds(5));
    EXPECT_FALSE(range.holds(0));
    EXPECT_FALSE(range.holds(6));
    const auto ne = *NumPredicate::parse("!=0");
    EXPECT_FALSE(ne.holds(0));
    EXPECT_TRUE(ne.holds(7));
}

TEST(Lists, JsonArraysOrCommaSeparatedPieces) {
    using L = std::vector<std::string>;
    EXPECT_EQ(parse_list("200, 201, 204"), (L{"200", "201", "204"}));
    EXPECT_EQ(parse_list("a,,b"), (L{"a", "", "b"}));
    EXPECT_EQ(parse_list("  x  "), (L{"x"}));
    EXPECT_EQ(parse_list(R"(["a", "b"])"), (L{"a", "b"}));
    // Array elements that are not strings come out as compact JSON text.
    EXPECT_EQ(parse_list(R"([1, {"k": true}])"), (L{"1", R"({"k":true})"}));
    EXPECT_EQ(parse_list(""), L{});
    // Blank input gives no items at all, unlike `a,,b`, where the gap between commas is kept as an
    // empty item.
    EXPECT_EQ(parse_list("   "), L{});
    // Text that opens like an array but does not parse falls back to splitting at commas, and the
    // bracket stays in the first piece.
    EXPECT_EQ(parse_list("[1, 2"), (L{"[1", "2"}));
}

TEST(QuotedForm, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(quoted_form(std::string("a\"b\\c\n\r\t") + '\0' + "\x1b\xc3\xa9"), R"("a\"b\\c\n\r\t\0\u{1b}é")");
    EXPECT_EQ(not_a_number({schema::AssertSource::Header, "x-id", schema::AssertOp::Gt, {}}, std::nullopt),
              "not present (nothing at header[x-id])");
}

TEST(Math, EvaluatesArithmetic) {
    // Operators of equal rank group from the left, so `10 - 4 - 3` is 3, and a remainder takes the
    // sign of its left side, so `-7 % 3` is -1.
    const std::vector<std::pair<std::string, double>> values = {
        {"1 + 1", 2},    {"2 + 3 * 4", 14}, {"(2 + 3) * 4", 20}, {"10 - 4 - 3", 3}, {"2 * -3", -6}, {"--3", 3},
        {"-(1 + 2)", -3}, {"7 % 3", 1},     {"-7 % 3", -1},      {"7.5 % 2", 1.5},  {".5 + 5.", 5.5}, {"\t1\n+\r2", 3},
    };
    for (const auto& [expression, value] : values) EXPECT_EQ(eval_number(expression), value) << expression;
    // Division by zero still yields a value, infinity or NaN, rather than a failure.
    EXPECT_EQ(format_number(*eval_number("8 / 0")), "inf");
    EXPECT_EQ(format_number(*eval_number("0 / 0")), "NaN");
    EXPECT_EQ(format_number(*eval_number("1.5 * 2")), "3");
    EXPECT_EQ(format_number(*eval_number("1 / 3")), "0.3333333333333333");
    EXPECT_EQ(format_number(*eval_number("10 % 4")), "2");
    // Stricter than parse_number: a leading plus and exponents are refused here, although `+1` and
    // `1e3` are read there. A vertical tab does not count as space, and a full-width digit is not
    // a digit.
    for (const std::string bad : {"+5", "5 +", "(1 + 2", "1 + 2)", "1 2", "1e3", "1,5", "abc", "{{a}} + 1", "", "  ",
                                  "1.2.3", ".", "1\v+1", "２"}) {
        EXPECT_EQ(eval_number(bad), std::nullopt) << bad;
    }
    // Very deep nesting must come back as a failure; a parser that recursed once per bracket
    // without a limit could run out of stack.
    EXPECT_EQ(eval_number(std::string(100000, '(')), std::nullopt);
}

}  // namespace
}  // namespace morvane::engine::chain
