#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <morvane/engine/protocol/response.hpp>
#include <morvane/schema/assertion.hpp>
#include <morvane/schema/declared_response.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::chain {

// What one evaluation may look at.
struct AssertionScope {
    schema::TextMap variables;
    std::vector<protocol::CookieInfo> cookies;
    std::vector<schema::DeclaredResponse> declared;
    std::shared_ptr<const protocol::EngineResponse> response;
};

struct AssertionResult {
    std::string label;
    std::optional<std::string> actual;
    std::optional<std::string> expected;
    std::optional<std::string> message;  // absent exactly when the check passed
    bool passed = false;

    bool operator==(const AssertionResult&) const = default;
};

// One result per assertion, in order; never fails.
std::vector<AssertionResult> evaluate_assertions_with(const std::vector<schema::Assertion>& assertions,
                                                      const AssertionScope& scope);

// Keys label, passed, actual, expected, message; absent texts as null.
schema::Json write_json(const AssertionResult& result);

}  // namespace morvane::engine::chain
