#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/schema/assertion.hpp"
#include "morvane/schema/extraction.hpp"

// Recognisers of Postman `pm.*` script statements, by text alone: no script runs.
namespace morvane::desktop::commands::pm {

// What one script became: what translated, what goes commented into the hook, and why
// recognised statements did not translate.
struct Translation {
    std::vector<schema::Assertion> assertions;
    std::vector<schema::Extraction> extractions;
    std::vector<std::string> untranslated;
    std::vector<std::string> notes;
};

// The script translated statement by statement; `listen` is the event kind, named in notes.
Translation translate(std::string_view script, std::string_view listen);

// The variables that the statements set through `pm.environment.set`, `pm.collectionVariables.set`,
// `pm.globals.set` or `pm.variables.set` with a literal name, each once, in order.
std::vector<std::string> variables_set(const std::vector<std::string>& statements);

// Scanning.
std::vector<std::string> statements(std::string_view script);
std::optional<std::vector<std::string>> call_args(std::string_view text, std::string_view name);
std::optional<std::string> string_literal(std::string_view text);
std::optional<std::string> body_path(std::string_view text, const std::optional<std::string>& alias);
std::string first_line(std::string_view text);
std::string_view trim_unicode(std::string_view text);

// Statement grammar.
std::optional<std::string> json_alias(std::string_view statement);
std::optional<std::string> expected_literal(std::string_view text);
// A literal as the JSON value it stands for ("'a'" is "\"a\"", 5 is 5); a variable getter is a
// JSON string holding the variable's reference, since variables hold text.
std::optional<std::string> json_literal(std::string_view text);
std::optional<std::pair<schema::AssertSource, std::optional<std::string>>> subject_of(
    std::string_view text, const std::optional<std::string>& alias);
// The assertions with the meaning of one matcher chain, or none when the assertion language
// cannot say it.
std::optional<std::vector<schema::Assertion>> chain_assertion(std::string_view chain, schema::AssertSource source,
                                                              const std::optional<std::string>& path);
std::optional<std::vector<schema::Assertion>> assertion_from(std::string_view statement,
                                                             const std::optional<std::string>& alias);
// The legacy `tests["name"] = expression;`, for the simple expressions older collections use.
std::optional<std::vector<schema::Assertion>> legacy_test(std::string_view statement,
                                                          const std::optional<std::string>& alias);
std::optional<schema::Extraction> extraction_from(std::string_view statement, const std::optional<std::string>& alias);

}  // namespace morvane::desktop::commands::pm
