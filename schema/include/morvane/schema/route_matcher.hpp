/*
 * Describes a gateway by its kind, its configuration text and a list of path overrides, with
 * tables that give the kinds and members their written names. The text is held as a plain string,
 * so a value of this type may carry a configuration that does not parse.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"
#include "morvane/schema/route_override.hpp"

namespace morvane::schema {

enum class RouteMatcherKind { Kong, Nginx, Envoy };

// A new kind needs a row here to have a written name.
template <>
inline constexpr auto enum_of<RouteMatcherKind> = enumeration<RouteMatcherKind>("RouteMatcherKind", {
    {RouteMatcherKind::Kong, "kong"},
    {RouteMatcherKind::Nginx, "nginx"},
    {RouteMatcherKind::Envoy, "envoy"},
});

// One API gateway. `config` is the gateway's own configuration text, parsed only where it is used.
struct RouteMatcher {
    std::string name;
    RouteMatcherKind kind = RouteMatcherKind::Kong;
    std::string config;
    std::vector<RouteOverride> overrides;
    // Absent is a state of its own and compares unequal to a present false.
    std::optional<bool> transcodes;
    bool operator==(const RouteMatcher&) const = default;
};

template <>
inline constexpr auto fields_of<RouteMatcher> = record("RouteMatcher",
    field("name", &RouteMatcher::name),
    field("kind", &RouteMatcher::kind),
    field("config", &RouteMatcher::config),
    field("overrides", &RouteMatcher::overrides, with_default, omit_when_default),
    field("transcodes", &RouteMatcher::transcodes));
extern template struct detail::RecordCodec<RouteMatcher>;

}  // namespace morvane::schema
