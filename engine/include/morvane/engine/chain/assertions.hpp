#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <morvane/engine/path/select.hpp>
#include <morvane/engine/protocol/response.hpp>
#include <morvane/schema/assertion.hpp>
#include <morvane/schema/chain.hpp>
#include <morvane/schema/declared_response.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::chain {

// What one evaluation may look at.
struct AssertionScope {
    schema::TextMap variables;
    // The request's secrets an expected value names; a name the variables hold is theirs. Results
    // show the reference, never a value.
    schema::TextMap secrets;
    std::vector<protocol::CookieInfo> cookies;
    std::vector<schema::DeclaredResponse> declared;
    std::shared_ptr<const protocol::EngineResponse> response;

    // The response body, parsed once for all the body checks made in this scope.
    const path::ParsedBody* body() const;

private:
    mutable std::optional<path::ParsedBody> body_;
};

struct AssertionResult {
    std::string label;
    std::optional<std::string> actual;
    std::optional<std::string> expected;
    std::optional<std::string> message;  // absent exactly when the check passed
    bool passed = false;

    bool operator==(const AssertionResult&) const = default;
};

// Of `secrets`, those the assertions' expected values name.
schema::TextMap secrets_named(const std::vector<schema::Assertion>& assertions, const schema::TextMap& secrets);
std::vector<std::string> secret_names_in(const std::vector<schema::Assertion>& assertions);

// One result per assertion, in order; never fails.
std::vector<AssertionResult> evaluate_assertions_with(const std::vector<schema::Assertion>& assertions,
                                                      const AssertionScope& scope);
AssertionResult evaluate_assertion(const schema::Assertion& assertion, const AssertionScope& scope);

// Why the operator rejects `actual` against the substituted `expected`, or nothing.
std::optional<std::string> assert_reason(const schema::Assertion& assertion, const std::optional<std::string>& actual,
                                         const std::string& expected, const AssertionScope& scope);

// The response an assert node checks: the nearest upstream nodes that produced one.
struct AssertTarget {
    struct Ambiguous {
        std::vector<std::string> node_ids;  // at least two, in byte order
    };
    struct None {};
    std::variant<protocol::EngineResponse, Ambiguous, None> kind;
};

AssertTarget assert_target(const schema::Chain& chain, const std::string& node_id,
                           const std::map<std::string, protocol::EngineResponse>& responses);

// Keys label, passed, actual, expected, message; absent texts as null.
schema::Json write_json(const AssertionResult& result);

}  // namespace morvane::engine::chain
