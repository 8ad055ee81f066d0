#pragma once

#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// A hand-made path mapping of a route matcher; `{name}` segments of `from` capture, `to` uses them.
struct RouteOverride {
    std::string upstream;
    std::string from;
    std::string to;
    bool operator==(const RouteOverride&) const = default;
};

template <>
inline constexpr auto fields_of<RouteOverride> = record("RouteOverride",
    field("upstream", &RouteOverride::upstream),
    field("from", &RouteOverride::from),
    field("to", &RouteOverride::to));
extern template struct detail::RecordCodec<RouteOverride>;

}  // namespace morvane::schema
