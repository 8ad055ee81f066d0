/*
 * Pins two different readings of `{{name}}`. Substitution replaces the exact text of each name in
 * the map, whatever its shape, while the unresolved scan allows whitespace inside the braces but
 * reports only names of a stricter shape. substitute_checked joins them: when strict, a name found
 * by the scan fails the call, otherwise the substituted text is returned. Dynamic `{{$...}}`
 * values are expanded after the variables and are not reported as unresolved.
 */
#include <gtest/gtest.h>

#include <regex>

#include <morvane/engine/substitute.hpp>

using namespace morvane::engine;
using morvane::schema::TextMap;

namespace {

struct Case {
    std::string text;
    TextMap variables;
    std::string expected;
};

}  // namespace

TEST(Substitute, ReplacesOnlyTheExactForm) {
    // Names need no particular shape here: `9lives` and even the empty name are replaced once the
    // map holds them. In `{{{x}}}` the inner pair matches, which leaves one brace on each side.
    const Case cases[] = {
        {"{{token}}", {{"token", "abc"}}, "abc"},
        {"Bearer {{token}}, again {{token}}", {{"token", "abc"}}, "Bearer abc, again abc"},
        {"{{ token }}", {{"token", "abc"}}, "{{ token }}"},
        {"{{missing}}", {{"token", "abc"}}, "{{missing}}"},
        {"{{9lives}}", {}, "{{9lives}}"},
        {"{{9lives}}", {{"9lives", "cat"}}, "cat"},
        {"{{a.b-c}}", {{"a.b-c", "dotted"}}, "dotted"},
        {"no placeholders", {{"a", "b"}}, "no placeholders"},
        // A value is never searched again by its own pass.
        {"{{a}}", {{"a", "{{a}}x"}}, "{{a}}x"},
        // Later names fill placeholders that earlier values brought in, earlier ones do not.
        {"{{a}}", {{"a", "{{b}}"}, {"b", "x"}}, "x"},
        {"{{b}}", {{"a", "x"}, {"b", "{{a}}"}}, "{{a}}"},
        {"{{{x}}}", {{"x", "1"}}, "{1}"},
        {"{{}}", {{"", "empty name"}}, "empty name"},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute(c.text, c.variables), c.expected) << c.text;
}

TEST(Substitute, ExpandsDynamicValuesAfterVariables) {
    // The uuid differs per run, so only its form is matched. The variable's value brings
    // `{{$uuid}}` in, so expanding dynamic values first would leave it in the output.
    const std::string out = substitute("id={{id}}", {{"id", "{{$uuid}}"}});
    EXPECT_TRUE(std::regex_match(out, std::regex("id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << out;
}

TEST(Substitute, UnresolvedPlaceholdersFollowTheStrictPattern) {
    // Each name is listed once, in order of first appearance and without its surrounding blanks,
    // so the second `{{a}}` adds nothing.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"{{a}} {{b}} {{a}} {{ c }}", {"a", "b", "c"}},
        {"{{known}}", {}},
        {"{{ known }}", {}},
        {"{{\tknown\n}}", {}},
        {"{{9lives}} {{-x}} {{$uuid}} {{a b}}", {}},
        {"{{_x.y-z9}}", {"_x.y-z9"}},
        {"{{{{a}}}}", {"a"}},
        {"{{a}", {}},
    };
    for (const auto& [text, names] : cases) {
        EXPECT_EQ(unresolved_placeholders(text, {{"known", "v"}}), names) << text;
    }
}

TEST(Substitute, StrictCheckFailsWithTheFirstNameAndItsLocation) {
    // Counts the callback's runs: one for the failure's message, and still one after the relaxed
    // call, which needs no location.
    int calls = 0;
    auto location = [&] {
        ++calls;
        return std::string("header X-Trace");
    };
    auto failed = substitute_checked("{{traceId}} {{other}}", {}, true, location);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(),
              "unresolved variable {{traceId}} in header X-Trace \u2014 not defined in the environment");
    EXPECT_EQ(calls, 1);

    auto relaxed = substitute_checked("{{traceId}}", {}, false, location);
    ASSERT_TRUE(relaxed.ok());
    EXPECT_EQ(*relaxed, "{{traceId}}");
    EXPECT_EQ(calls, 1);
}

TEST(Substitute, StrictCheckLooksAtTheTextBeforeSubstitution) {
    const TextMap variables{{"token", "abc"}, {"a", "{{b}}"}};
    // The range 7 to 7 has a single outcome, so a random value can be compared exactly.
    const std::pair<std::string, std::string> passing[] = {
        {"{{token}}", "abc"},
        // Accepted by the check, but only the exact form is replaced.
        {"{{ token }}", "{{ token }}"},
        // A value that brings in an unknown placeholder passes: only the written text is checked.
        {"{{a}}", "{{b}}"},
        {"{{$randomInt 7 7}}", "7"},
    };
    for (const auto& [text, expected] : passing) {
        auto out = substitute_checked(text, variables, true, [] { return "url"; });
        ASSERT_TRUE(out.ok()) << text;
        EXPECT_EQ(*out, expected);
    }
}
