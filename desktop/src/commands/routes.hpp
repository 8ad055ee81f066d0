#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/json.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/result.hpp"
#include "morvane/schema/route_matcher.hpp"
#include "morvane/schema/route_matcher_ref.hpp"

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::route {

// The project's matchers from ".morvane/route-matchers", sorted by name; unreadable files are left out.
std::vector<schema::RouteMatcher> load_matchers(const std::string& workspace_dir);

// Each matcher with the stamp of the file a save of it writes, as "stamp".
schema::Json route_matchers_list(const std::string& workspace_dir);
// `previous_name` is the matcher's name before a rename: the file it shares with the new name is
// then this matcher's own, not another one's.
// With `stamp` (from the listing), a file changed since is left as it is; answers the new stamp.
schema::Result<std::string> route_matcher_write(const std::string& workspace_dir, const schema::RouteMatcher& matcher,
                                         const std::optional<std::string>& previous_name = std::nullopt,
                                                const std::optional<std::string>& stamp = std::nullopt);
schema::Result<void> route_matcher_delete(const std::string& workspace_dir, const std::string& name);
schema::Result<schema::Json> route_parse_gateway(const schema::RouteMatcher& matcher);
schema::Json route_preview(const schema::RouteMatcher& matcher, const schema::RouteMatcherRef& binding,
                           const std::vector<schema::Request>& requests);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::route
