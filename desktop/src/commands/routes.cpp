/*
 * Keeps route matchers as YAML files in a directory of the workspace and runs the engine's gateway
 * parsing and route preview for the page. List, write and delete meet at one rule: a matcher's
 * file name is the slug of its name, so the name alone finds the file. A listing gives each
 * matcher a stamp, which the page can hand back when it writes. Parsing and preview work on the
 * matcher passed in and read no saved one here.
 */
#include "commands/routes.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "commands/documents.hpp"
#include "commands/workspace_files.hpp"
#include "lib/command_table.hpp"
#include "morvane/engine/route/rewrite.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/slug.hpp"

namespace morvane::desktop::commands::route {

namespace fs = std::filesystem;

namespace {

fs::path matcher_dir(const std::string& workspace_dir) { return fs::path(workspace_dir) / ".morvane" / "route-matchers"; }

}  // namespace

std::vector<schema::RouteMatcher> load_matchers(const std::string& workspace_dir) {
    return load_documents<schema::RouteMatcher>(workspace_dir, matcher_dir(workspace_dir));
}

schema::Json route_matchers_list(const std::string& workspace_dir) {
    // Taken before the documents are read: a file changed in between is then listed with an older
    // stamp, not with a fresh stamp on old content.
    const ListedStamps stamps = stamps_in(matcher_dir(workspace_dir));
    schema::Json list = schema::Json::array();
    for (const schema::RouteMatcher& matcher : load_matchers(workspace_dir)) {
        schema::Json entry = schema::write_json(matcher);
        entry["stamp"] = stamp_of(stamps, fmt::format("{}.yaml", schema::slug(matcher.name)));
        list.push_back(std::move(entry));
    }
    return list;
}

// Writes only the file of the matcher's current name. After a rename, the file under the previous
// name is still there until it is deleted by that name.
schema::Result<std::string> route_matcher_write(const std::string& workspace_dir, const schema::RouteMatcher& matcher,
                                                const std::optional<std::string>& previous_name,
                                                const std::optional<std::string>& stamp) {
    const std::string stem = schema::slug(matcher.name);
    // An empty stem would write ".yaml", which no listing reads back.
    if (stem.empty()) return schema::Error("a route matcher needs a name before it can be saved");
    const fs::path dir = matcher_dir(workspace_dir);
    const fs::path file = dir / fmt::format("{}.yaml", stem);
    // Checked before the directories are created, so a refused path leaves the disk unchanged.
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return std::move(inside).error();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return schema::Error(os_error_with_code(ec));
    // Filled by the read below and passed to the write, which ties the write to the file state the
    // name check saw.
    schema::FileStamp read_as;
    auto on_disk = schema::replaced_document<schema::RouteMatcher>(
        file, [](const std::string& text) { return schema::read_yaml_text<schema::RouteMatcher>(text); }, &read_as);
    if (!on_disk) return std::move(on_disk).error();
    // Different names can share a slug, so the file may hold another matcher. Saving "A" over "A"
    // with previousName "A" skips the check; without a previousName, which equals no name, any
    // document found here goes through it.
    if (*on_disk && (*on_disk)->name != previous_name) {
        if (auto same = schema::refuse_other_name(file, "route matcher", (*on_disk)->name, matcher.name); !same)
            return std::move(same).error();
    }
    // Turned into text before the file is touched, so a failure here leaves the old document in
    // place.
    auto text = schema::write_yaml_text(matcher);
    if (!text) return std::move(text).error();
    return schema::write_checked(file, *text, stamp, read_as);
}

schema::Result<void> route_matcher_delete(const std::string& workspace_dir, const std::string& name) {
    const std::string stem = schema::slug(name);
    if (stem.empty()) return {};  // no matcher can have been saved under it
    const fs::path file = matcher_dir(workspace_dir) / fmt::format("{}.yaml", stem);
    if (auto inside = schema::inside_project(workspace_dir, file); !inside) return inside;
    std::error_code ec;
    // A file that is already gone sets no error, so deleting twice succeeds.
    fs::remove(file, ec);
    if (ec) return schema::Error(os_error_with_code(ec));
    return {};
}

schema::Result<schema::Json> route_parse_gateway(const schema::RouteMatcher& matcher) {
    auto parsed = engine::route::parse_gateway(matcher);
    if (!parsed) return parsed.error().to_error();
    schema::Json info = schema::Json::object();
    info["upstreams"] = parsed->upstreams;
    info["routeCount"] = parsed->routes.size();
    info["transcodes"] = parsed->transcodes;
    return info;
}

schema::Json route_preview(const schema::RouteMatcher& matcher, const schema::RouteMatcherRef& binding,
                           const std::vector<schema::Request>& requests) {
    // Filled by position: the order must follow the members of RouteBinding.
    const engine::route::RouteBinding route_binding{binding.matcher, binding.upstream, binding.gatewayUrl};
    schema::Json items = schema::Json::array();
    for (const engine::route::RewriteOutcome& outcome : engine::route::preview_routes(matcher, route_binding, requests)) {
        schema::Json item = schema::Json::object();
        item["name"] = outcome.request.name;
        item["matched"] = outcome.matched;
        item["url"] = outcome.request.url;
        // Only gRPC requests have these two members; for others they are absent, not null.
        if (outcome.request.grpc) {
            item["service"] = outcome.request.grpc->service;
            item["method"] = outcome.request.grpc->method;
        }
        if (outcome.note) item["note"] = *outcome.note;
        items.push_back(std::move(item));
    }
    return items;
}

// Keys match the parameters by position. previousName and stamp have the same type, so swapping
// them would still compile.
void register_commands(CommandTable& table) {
    table.sync("route_matchers_list", route_matchers_list, key<std::string>("workspaceDir"));
    table.sync("route_matcher_write", route_matcher_write, key<std::string>("workspaceDir"),
               key<schema::RouteMatcher>("matcher"), key<std::optional<std::string>>("previousName"),
               key<std::optional<std::string>>("stamp"));
    table.sync("route_matcher_delete", route_matcher_delete, key<std::string>("workspaceDir"), key<std::string>("name"));
    table.sync("route_parse_gateway", route_parse_gateway, key<schema::RouteMatcher>("matcher"));
    table.sync("route_preview", route_preview, key<schema::RouteMatcher>("matcher"),
               key<schema::RouteMatcherRef>("binding"), key<std::vector<schema::Request>>("requests"));
}

}  // namespace morvane::desktop::commands::route
