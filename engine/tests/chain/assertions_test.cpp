/*
 * Pins how an assertion on a response is judged and how its failure is worded. Most tests are
 * tables: rows of source, path, operator and expected value go through check(), which evaluates
 * them against one made-up scope of response, variables and cookies. The message serves as the
 * verdict too, since a row without one must pass. The remaining tests look at single result
 * fields, at a scope without a response, at the JSON form of a result, and at how an assert node
 * in a chain finds the response it judges.
 */
#include <morvane/engine/chain/assertions.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <morvane/engine/path/select.hpp>

namespace morvane::engine::chain {
namespace {

using schema::AssertOp;
using schema::AssertSource;

// The duration and headers are fixed, and tables depend on them: 250 for the duration check, one
// blank and one empty header for the exists check, and a mixed-case name that is looked up in
// lower case.
std::shared_ptr<const protocol::EngineResponse> response(std::string body, std::uint16_t status = 200) {
    auto r = std::make_shared<protocol::EngineResponse>();
    r->status = status;
    r->body = std::move(body);
    r->duration_ms = 250;
    r->headers = {{"Content-Type", "application/json"}, {"x-blank", " "}, {"x-empty", ""}};
    return r;
}

// The variable want holds "200", so a substituted value can match the default status. Two cookies
// share the name sid under different domains; the table expects the first one listed, s1.
AssertionScope scope_with(std::string body, std::uint16_t status = 200) {
    AssertionScope scope;
    scope.response = response(std::move(body), status);
    scope.variables = {{"token", "abc"}, {"want", "200"}};
    scope.cookies = {{"a.test", "/", "sid", "s1", false, false, {}}, {"b.test", "/", "sid", "s2", false, false, {}}};
    return scope;
}

// One table row. Leaving path or expected unset is different from giving an empty text, and the
// optional type keeps the two apart.
struct Case {
    AssertSource source;
    std::optional<std::string> path;
    AssertOp op;
    std::optional<std::string> expected;
    std::optional<std::string> message;  // nothing when it passes
};

// Compares the whole message and then the flag, so a failure without a message and a pass with one
// are both caught. The trace names the operator and expected value, because a mismatch would
// otherwise point at this loop and not at the row.
void check(const std::vector<Case>& cases, const AssertionScope& scope) {
    for (const Case& c : cases) {
        const schema::Assertion assertion{c.source, c.path, c.op, c.expected};
        const AssertionResult result = evaluate_assertion(assertion, scope);
        SCOPED_TRACE(std::string(schema::to_text(c.op)) + " " + c.expected.value_or("<none>"));
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.passed, !c.message);
    }
}

// Short names keep the tables readable; the sources used only once or twice are written out.
constexpr auto Status = AssertSource::Status;
constexpr auto Body = AssertSource::Body;
constexpr auto Header = AssertSource::Header;
constexpr auto Var = AssertSource::Var;

// An absent value is not the same as an empty one. Eq without an expected value still fails on a
// missing header, although the message shows "" on both sides, while Ne, NotContains, IsEmpty and
// NotIn pass. Exists tells three cases apart: missing, present but empty, and a single blank,
// which counts as present.
TEST(Assertions, TextOperators) {
    check({
              {Status, {}, AssertOp::Eq, "200", {}},
              {Status, {}, AssertOp::Eq, " 200", R"(status: expected " 200", got "200")"},
              {Status, {}, AssertOp::Eq, "{{want}}", {}},
              {Header, "x-id", AssertOp::Eq, {}, R"(header[x-id]: expected "", got "")"},
              {Header, "x-id", AssertOp::Exists, {}, "header[x-id]: not present (nothing at header[x-id])"},
              {Header, "content-type", AssertOp::Eq, "application/json", {}},
              {Header, "x-blank", AssertOp::Exists, {}, {}},
              {Header, "x-empty", AssertOp::Exists, {}, "header[x-empty]: present but empty"},
              {Header, "x-id", AssertOp::Ne, "a", {}},
              {Header, "x-id", AssertOp::NotContains, "a", {}},
              {Header, "x-id", AssertOp::IsEmpty, {}, {}},
              {Header, "x-id", AssertOp::NotIn, "a", {}},
              {Status, {}, AssertOp::Ne, "200", R"(status: expected anything but "200", got it)"},
              {Body, "s", AssertOp::Contains, "b", {}},
              {Body, "s", AssertOp::Contains, "", {}},
              {Body, "s", AssertOp::Contains, "z\"", R"(body.s: "abc" does not contain "z\"")"},
              {Body, "s", AssertOp::NotContains, "b", R"(body.s: "abc" contains "b")"},
              {Body, "s", AssertOp::StartsWith, "b", R"(body.s: "abc" does not start with "b")"},
              {Body, "s", AssertOp::EndsWith, "bc", {}},
              {Body, "t", AssertOp::Eq, "a\n\t\\\x01", R"(body.t: expected "a\n\t\\\u{1}", got "tab\tnl\n")"},
              {Var, "token", AssertOp::Eq, "abc", {}},
              {Var, "nope", AssertOp::Exists, {}, "{{nope}}: not present (nothing at {{nope}})"},
              {AssertSource::Cookie, "sid", AssertOp::Eq, "s1", {}},
          },
          scope_with(R"({"s": "abc", "t": "tab\tnl\n"})"));
}

// Emptiness is judged on the value's text. "", [] and {} are empty, and so is the text " [] ",
// whose outer blanks do not count. "[ ]" with an inner blank is not, and null is not, because it
// reads as the text "null".
TEST(Assertions, EmptinessAndMembership) {
    // The choices for In and NotIn may be a comma list or a JSON array, and blanks around the
    // items are dropped. An empty text means no choices at all, so In fails and NotIn passes.
    check({
              {Body, "e", AssertOp::IsEmpty, {}, {}},
              {Body, "arr", AssertOp::IsEmpty, {}, {}},
              {Body, "obj", AssertOp::IsEmpty, {}, {}},
              {Body, "spaced", AssertOp::IsEmpty, {}, {}},
              {Body, "inner", AssertOp::IsEmpty, {}, R"(body.inner: expected empty, got "[ ]")"},
              {Body, "n", AssertOp::IsEmpty, {}, R"(body.n: expected empty, got "null")"},
              {Status, {}, AssertOp::In, "200, 201, 204", {}},
              {Status, {}, AssertOp::In, "", R"(status: "200" is not one of [])"},
              {Body, "c", AssertOp::In, R"(["a", "b"])", R"(body.c: "c" is not one of [a, b])"},
              {Body, "c", AssertOp::NotIn, "x, c", R"(body.c: "c" is one of [x, c])"},
              {Body, "c", AssertOp::NotIn, "", {}},
          },
          scope_with(R"({"e": "", "arr": [], "obj": {}, "spaced": " [] ", "inner": "[ ]", "n": null, "c": "c"})"));
}

// The typed comparisons keep JSON types: the number 5 is not the text "5", a header is text,
// a status a number, and object keys compare in any order.
TEST(Assertions, TypedComparisons) {
    // The expected value is read as JSON after variables are filled in, so "{{token}}" becomes abc
    // and is rejected. Has needs a whole item in a list, where "a" does not match "abc", but a
    // part is enough in a text. A missing value passes NotSame yet fails HasNot, which needs
    // something to look in. For Is, null is defined but not present, and 0 is present but not
    // truthy.
    check({
              {Body, "n", AssertOp::Same, "5", {}},
              {Body, "n", AssertOp::Same, R"("5")", R"(body.n: expected "5", got 5)"},
              {Body, "s", AssertOp::Same, "5", R"(body.s: expected 5, got "5")"},
              {Body, "t", AssertOp::Same, "true", {}},
              {Body, "o", AssertOp::Same, R"({"b":[1,2],"a":null})", {}},
              {Body, "o", AssertOp::Same, R"({"a":null})", R"(body.o: expected {"a":null}, got {"a":null,"b":[1,2]})"},
              {Body, "missing", AssertOp::Same, "null", "body.missing: not present (nothing at body.missing)"},
              {Body, "missing", AssertOp::NotSame, "null", {}},
              {Body, "nul", AssertOp::NotSame, "null", "body.nul: expected anything but null, got it"},
              {Status, {}, AssertOp::Same, "200", {}},
              {Status, {}, AssertOp::Same, R"("200")", R"(status: expected "200", got 200)"},
              {Header, "content-type", AssertOp::Same, R"("application/json")", {}},
              {Body, "n", AssertOp::Same, "{{token}}", R"(body.n: expected value "abc" is not JSON (this comparison keeps JSON types))"},
              {Body, "list", AssertOp::Has, R"("abc")", {}},
              {Body, "list", AssertOp::Has, R"("a")", R"(body.list: ["abc",2] does not include "a")"},
              {Body, "list", AssertOp::Has, "2", {}},
              {Body, "list", AssertOp::HasNot, R"("2")", {}},
              {Body, "s", AssertOp::Has, R"("5")", {}},
              {Body, "n", AssertOp::Has, "5", "body.n: expected a list or a text to look in, got 5"},
              {Body, "missing", AssertOp::HasNot, R"("a")", "body.missing: not present (nothing at body.missing)"},
              {Body, "missing", AssertOp::Is, "defined", "body.missing: expected defined, got nothing (nothing at body.missing)"},
              {Body, "nul", AssertOp::Is, "defined", {}},
              {Body, "nul", AssertOp::Is, "present", "body.nul: expected present, got null"},
              {Body, "zero", AssertOp::Is, "present", {}},
              {Body, "zero", AssertOp::Is, "truthy", "body.zero: expected truthy, got 0"},
              {Body, "es", AssertOp::Is, "falsy", {}},
              {Body, "missing", AssertOp::Is, "falsy", {}},
              {Body, "list", AssertOp::Is, "truthy", {}},
              {Body, "es", AssertOp::Is, "empty", {}},
              {Body, "missing", AssertOp::Is, "empty", "body.missing: expected empty, got nothing (nothing at body.missing)"},
              {Body, "n", AssertOp::Is, "empty", "body.n: expected empty, got 5"},
              {Body, "list", AssertOp::Is, "notEmpty", {}},
              {Body, "s", AssertOp::Is, "number", R"(body.s: expected number, got "5")"},
              {Body, "missing", AssertOp::Is, "absent", {}},
              {Body, "n", AssertOp::Is, "odd",
               R"(body.n: expected one of defined, absent, present, truthy, falsy, empty, notEmpty, number for `is`, got "odd")"},
          },
          scope_with(R"({"n": 5, "s": "5", "t": true, "o": {"a": null, "b": [1, 2]}, "nul": null, "zero": 0, "es": "",)"
                     R"( "list": ["abc", 2]})"));
}

// Both sides must read as numbers, and the message says which side did not. The ends of a range
// may come in either order, so "10,1" accepts 5, but a dash is no separator.
TEST(Assertions, NumericOperators) {
    // Lt is strict, so 1e15 is not below itself, and the message writes it out without an
    // exponent. The size is the body's 76 bytes; any edit to the JSON text below, even a blank,
    // changes that number.
    check({
              {AssertSource::Duration, {}, AssertOp::Lte, "100", "duration: expected <= 100, got 250"},
              {Body, "f", AssertOp::Gt, "1.5", "body.f: expected > 1.5, got 1.25"},
              {Body, "f", AssertOp::Gt, "x", R"(body.f: expected value "x" is not a number (this is a numeric comparison))"},
              {Body, "w", AssertOp::Gt, "1", R"(body.w: "word" is not a number (this is a numeric comparison))"},
              {Body, "missing", AssertOp::Gte, "1", "body.missing: not present (nothing at body.missing)"},
              {Body, "five", AssertOp::Between, "10,1", {}},
              {Body, "eleven", AssertOp::Between, "1..10", "body.eleven: expected between 1 and 10 (inclusive), got 11"},
              {Body, "five", AssertOp::Between, "1-10", R"(body.five: expected a range like "1..10" (or "1,10"), got "1-10")"},
              {Body, "nan", AssertOp::Between, "1..10", {}},
              {Body, "nan", AssertOp::Gt, "1", "body.nan: expected > 1, got NaN"},
              {Body, "big", AssertOp::Lt, "1e15", "body.big: expected < 1000000000000000, got 1000000000000000"},
              {AssertSource::Size, {}, AssertOp::Eq, "76", {}},
          },
          scope_with(R"({"f": 1.25, "w": "word", "five": 5, "eleven": 11, "nan": "NaN", "big": 1e15})"));
}

// The unit follows the type of the value: items of an array, keys of an object, characters of a
// text. "ßé" takes four bytes in UTF-8 but counts as 2. The expected side may be a plain count, a
// comparison or a range.
TEST(Assertions, LengthCountsItemsKeysOrCharacters) {
    check({
              {Body, "one", AssertOp::Length, ">=2", "body.one: expected length >= 2, got 1 (array items)"},
              {Body, "s", AssertOp::Length, "3", {}},
              {Body, "u", AssertOp::Length, "2", {}},
              {Body, "o", AssertOp::Length, "2", {}},
              {Body, "o", AssertOp::Length, "1..5", {}},
              {Body, "s", AssertOp::Length, "abc", R"(body.s: expected a count like "3", ">=1", "<10" or "1..5", got "abc")"},
          },
          scope_with(R"({"one": [1], "s": "abc", "u": "ßé", "o": {"a": 1, "b": 2}})"));
}

TEST(Assertions, MatchesUsesLinearTimeExpressions) {
    // A pattern that backtracks exponentially in other engines runs in linear time here.
    const std::string hostile = std::string(30, 'a') + "!";
    // A pattern may match anywhere unless it is anchored, so "b" is found in "abc" and "^b" is
    // not. The pattern is checked before the value: a broken one is reported even when the path
    // finds nothing.
    check({
              {Body, "s", AssertOp::Matches, "^b", R"(body.s: "abc" does not match /^b/)"},
              {Body, "s", AssertOp::Matches, "b", {}},
              {Body, "s", AssertOp::Matches, "(?i)ABC", {}},
              {Body, "missing", AssertOp::Matches, "(", R"(body.missing: "(" is not a valid regular expression: missing ): ()"},
              {Body, "missing", AssertOp::Matches, "a", "body.missing: not present (nothing at body.missing)"},
              {Body, "hostile", AssertOp::Matches, "^(a+)+$", R"(body.hostile: ")" + hostile + R"(" does not match /^(a+)+$/)"},
          },
          scope_with(R"({"s": "abc", "hostile": ")" + hostile + R"("})"));
}

TEST(Assertions, BodySelectionErrorsEndTheAssertion) {
    const AssertionScope scope = scope_with("<o><l sku='1'/><l sku='2'/></o>");
    // The path matches both l elements, so there is no single value to compare. The evaluation
    // stops before variables are filled in, which is why expected still holds the raw "{{token}}"
    // and actual is unset.
    const AssertionResult result = evaluate_assertion({Body, "o.l.@sku", AssertOp::Eq, "{{token}}"}, scope);
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(result.actual, std::nullopt);
    EXPECT_EQ(result.expected, "{{token}}");
    EXPECT_TRUE(result.message->starts_with("body.o.l.@sku: path 'o.l.@sku' matched 2 nodes")) << *result.message;

    // This path selects the second l alone, so the comparison does take place and expected holds
    // the substituted text.
    const AssertionResult substituted = evaluate_assertion({Body, "/o/l[2]/@sku", AssertOp::Eq, "{{want}}"}, scope);
    EXPECT_EQ(substituted.expected, "200");
    EXPECT_EQ(substituted.actual, "2");

    // Without a path the whole body is the value, and the label is just "body".
    const AssertionResult whole = evaluate_assertion({Body, {}, AssertOp::Eq, "x"}, scope_with(R"({"a":1})"));
    EXPECT_EQ(whole.label, "body");
    EXPECT_EQ(whole.actual, R"({"a":1})");
    // Neither JSON nor XML: the value is absent and the parse error is not shown.
    const AssertionResult plain = evaluate_assertion({Body, "a", AssertOp::Exists, {}}, scope_with("plain"));
    EXPECT_EQ(plain.message, "body.a: not present (nothing at body.a)");
    // A document the readers refuse is no absent value: the reader's own text says why.
    const std::pair<std::string, std::string> refused[] = {
        {std::string(1'000'000, '[') + std::string(1'000'000, ']'),
         fmt::format("body.a: the body could not be read: not JSON (the body nests deeper than {} levels)",
                     morvane::engine::path::max_json_nesting)},
        {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>",
         "body.a: the body could not be read: not XML ("},
    };
    // One body is nested a million levels deep, the other builds its text from nested entities.
    // Only the start of the message is compared, because the rest of the XML case is the reader's
    // own wording. The nesting limit comes from the constant, so changing it does not break the
    // row.
    for (const auto& [body, message] : refused) {
        const AssertionResult unread = evaluate_assertion({Body, "a", AssertOp::Exists, {}}, scope_with(body));
        EXPECT_FALSE(unread.passed);
        // The next line reads through the optional, so the test has to stop here if there is no
        // message.
        ASSERT_TRUE(unread.message);
        EXPECT_TRUE(unread.message->starts_with(message)) << *unread.message;
    }
}

// With no response the status counts as absent, so the outcomes match those of the missing header
// in the text table: the checks that ask for something not to be there hold, and Exists fails.
TEST(Assertions, WithoutAResponseOnlyNegativeChecksPass) {
    AssertionScope empty;
    const std::vector<schema::Assertion> assertions = {
        {Status, {}, AssertOp::Ne, "200"},   {Status, {}, AssertOp::NotContains, "2"},
        {Status, {}, AssertOp::IsEmpty, {}}, {Status, {}, AssertOp::NotIn, "200"},
        {Status, {}, AssertOp::Exists, {}},
    };
    const auto results = evaluate_assertions_with(assertions, empty);
    ASSERT_EQ(results.size(), 5u);
    // Results come back in the order of the assertions, so the first four belong to the negative
    // checks and the fifth to Exists.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(results[i].passed) << i;
    EXPECT_EQ(results[4].message, "status: not present (nothing at status)");
}

TEST(Assertions, ResultJsonKeepsItsKeyOrder) {
    // The flag comes last in this initializer but second in the JSON, so the written order does
    // not simply follow the struct. Unset fields are written as null and not left out, which keeps
    // the set of keys the same for a pass and a failure.
    const AssertionResult result{"status", "200", std::nullopt, std::nullopt, true};
    EXPECT_EQ(write_json(result).dump(), R"({"label":"status","passed":true,"actual":"200","expected":null,"message":null})");
}

TEST(AssertTarget, WalksUpstreamToTheNearestResponses) {
    schema::Chain chain;
    // An edge lists its own id, then where it starts, then where it ends. "assert" is fed by cond
    // and input, neither of which has a response, and behind cond stands req1. "assert2" is fed
    // directly by two requests.
    chain.edges = {{"e1", "req1", "cond", {}}, {"e2", "cond", "assert", {}}, {"e3", "input", "assert", {}},
                   {"e4", "reqB", "assert2", {}}, {"e5", "reqA", "assert2", {}}};
    std::map<std::string, protocol::EngineResponse> responses;
    responses["req1"].status = 201;
    responses["reqA"].status = 200;
    responses["reqB"].status = 200;

    // The search passes through cond, which has no response of its own, and finds req1 with status
    // 201. The branch through input ends without a response and does not make the result
    // ambiguous.
    const AssertTarget one = assert_target(chain, "assert", responses);
    ASSERT_TRUE(std::holds_alternative<protocol::EngineResponse>(one.kind));
    EXPECT_EQ(std::get<protocol::EngineResponse>(one.kind).status, 201);

    // Two responses at the same distance give no single target. The ids are reported in sorted
    // order, although the edge from reqB is listed first.
    const AssertTarget two = assert_target(chain, "assert2", responses);
    ASSERT_TRUE(std::holds_alternative<AssertTarget::Ambiguous>(two.kind));
    EXPECT_EQ(std::get<AssertTarget::Ambiguous>(two.kind).node_ids, (std::vector<std::string>{"reqA", "reqB"}));

    // Nothing leads into input, so there is no response upstream, and the answer is None even
    // though the map holds three.
    EXPECT_TRUE(std::holds_alternative<AssertTarget::None>(assert_target(chain, "input", responses).kind));
}

}  // namespace
}  // namespace morvane::engine::chain
