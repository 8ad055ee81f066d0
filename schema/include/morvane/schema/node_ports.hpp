#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// Sets variable `var` to the resolved value of `from`.
struct PortMapping {
    std::string var;
    std::string from;
    bool operator==(const PortMapping&) const = default;
};

template <>
inline constexpr auto fields_of<PortMapping> = record("PortMapping",
    field("var", &PortMapping::var),
    field("from", &PortMapping::from));
extern template struct detail::RecordCodec<PortMapping>;

// A node's data flow and retry settings. The default value has both flags on; a retry of 0
// is set, and so differs from the default.
struct NodePorts {
    bool inputEnabled = true;
    bool outputEnabled = true;
    std::vector<PortMapping> inputs;
    std::vector<PortMapping> outputs;
    std::optional<std::uint32_t> retry;
    std::optional<std::uint64_t> retryDelayMs;

    bool is_default() const { return *this == NodePorts{}; }
    bool operator==(const NodePorts&) const = default;
};

template <>
inline constexpr auto fields_of<NodePorts> = record("NodePorts",
    field("inputEnabled", &NodePorts::inputEnabled, defaults_to(true), omit_when_default),
    field("outputEnabled", &NodePorts::outputEnabled, defaults_to(true), omit_when_default),
    field("inputs", &NodePorts::inputs, with_default, omit_when_default),
    field("outputs", &NodePorts::outputs, with_default, omit_when_default),
    field("retry", &NodePorts::retry),
    field("retryDelayMs", &NodePorts::retryDelayMs));
extern template struct detail::RecordCodec<NodePorts>;

}  // namespace morvane::schema
