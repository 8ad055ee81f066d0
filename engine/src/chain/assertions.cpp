#include "morvane/engine/chain/assertions.hpp"

#include <fmt/format.h>

namespace morvane::engine::chain {

namespace {

std::string label_of(const schema::Assertion& assertion) {
    const std::string_view source = schema::to_text(assertion.source);
    if (!assertion.path || assertion.path->empty()) return std::string(source);
    return fmt::format("{} {}", source, *assertion.path);
}

}  // namespace

// Until the evaluator lands every test reports that it was not checked, so a send with tests
// never shows a pass it did not earn.
std::vector<AssertionResult> evaluate_assertions_with(const std::vector<schema::Assertion>& assertions,
                                                      const AssertionScope&) {
    std::vector<AssertionResult> results;
    results.reserve(assertions.size());
    for (const schema::Assertion& assertion : assertions) {
        AssertionResult result;
        result.label = label_of(assertion);
        result.expected = assertion.expected;
        result.message = fmt::format("{}: assertions are not evaluated by this build yet", result.label);
        results.push_back(std::move(result));
    }
    return results;
}

schema::Json write_json(const AssertionResult& result) {
    auto text = [](const std::optional<std::string>& value) { return value ? schema::Json(*value) : schema::Json(); };
    schema::Json out = schema::Json::object();
    out["label"] = result.label;
    out["passed"] = result.passed;
    out["actual"] = text(result.actual);
    out["expected"] = text(result.expected);
    out["message"] = text(result.message);
    return out;
}

}  // namespace morvane::engine::chain
