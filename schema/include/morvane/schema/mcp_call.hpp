#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// `arguments` is JSON held as text, exactly as written; the engine parses it when sending.
struct McpCall {
    std::string tool;
    std::optional<std::string> arguments;
    bool operator==(const McpCall&) const = default;
};

template <>
inline constexpr auto fields_of<McpCall> = record("McpCall",
    field("tool", &McpCall::tool),
    field("arguments", &McpCall::arguments));
extern template struct detail::RecordCodec<McpCall>;

}  // namespace morvane::schema
