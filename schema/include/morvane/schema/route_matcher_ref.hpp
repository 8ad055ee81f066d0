#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// Names a route matcher by its `name`. A present empty upstream selects the empty upstream name.
struct RouteMatcherRef {
    std::string matcher;
    std::optional<std::string> upstream;
    std::optional<std::string> gatewayUrl;
    bool operator==(const RouteMatcherRef&) const = default;
};

template <>
inline constexpr auto fields_of<RouteMatcherRef> = record("RouteMatcherRef",
    field("matcher", &RouteMatcherRef::matcher),
    field("upstream", &RouteMatcherRef::upstream),
    field("gatewayUrl", &RouteMatcherRef::gatewayUrl));
extern template struct detail::RecordCodec<RouteMatcherRef>;

}  // namespace morvane::schema
