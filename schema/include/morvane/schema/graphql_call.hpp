#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// `variables` is JSON held as text, exactly as written; the engine parses it when sending.
struct GraphqlCall {
    std::string query;
    std::optional<std::string> variables;
    std::optional<std::string> operationName;
    bool operator==(const GraphqlCall&) const = default;
};

template <>
inline constexpr auto fields_of<GraphqlCall> = record("GraphqlCall",
    field("query", &GraphqlCall::query),
    field("variables", &GraphqlCall::variables),
    field("operationName", &GraphqlCall::operationName));
extern template struct detail::RecordCodec<GraphqlCall>;

}  // namespace morvane::schema
