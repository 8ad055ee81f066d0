#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/route/gateway.hpp>
#include <morvane/engine/route/route_rewriter.hpp>

namespace morvane::engine::route {

// Never fails: a configuration that does not read, or a path nothing reaches, gives an
// unchanged copy of the request with the reason in `note`.
RewriteOutcome rewrite(const schema::Request& request, const schema::RouteMatcher& matcher,
                       const RouteBinding& binding);
std::vector<RewriteOutcome> preview_routes(const schema::RouteMatcher& matcher, const RouteBinding& binding,
                                           const std::vector<schema::Request>& requests);
// The gateway-side path the route turns into the given upstream-side path.
std::optional<std::string> invert(const GatewayRoute& route, std::string_view upstream_path);
RewriteOutcome build_outcome(const schema::Request& request, const RouteBinding& binding,
                             std::string_view gateway_path);

}  // namespace morvane::engine::route
