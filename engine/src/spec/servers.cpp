/*
 * Turns the server entries of an API description into URLs. render_server_url fills a URL template
 * with the defaults that server_variables collects, and two readers build on it: servers returns
 * each entry that has a URL, while server_base_of stops at the first absolute HTTP one. A document
 * with no servers list but with a swagger text member goes to servers_2_0, which joins host,
 * basePath and schemes instead. Entries without a usable URL are passed over, not reported.
 */
#include "morvane/engine/spec/servers.hpp"

#include <morvane/engine/text.hpp>

#include "spec/json_access.hpp"

namespace morvane::engine::spec {

using schema::Json;
using namespace detail;

namespace {

bool starts_with_http_scheme(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

schema::TextMap server_variables(const Json& server) {
    schema::TextMap defaults;
    const Json* variables = object_member(server, "variables");
    if (!variables) return defaults;
    for (const auto& [name, variable] : variables->items()) {
        // A variable without a text default gets no entry, so its {name} stays in the rendered
        // URL.
        if (auto value = text_member(variable, "default")) defaults.emplace(name, std::string(*value));
    }
    return defaults;
}

std::optional<std::string> render_server_url(const Json& server) {
    auto url = text_member(server, "url");
    if (!url) return std::nullopt;
    std::string rendered(*url);
    for (const auto& [name, value] : server_variables(server)) replace_all(rendered, "{" + name + "}", value);
    return rendered;
}

std::optional<std::string> server_base_of(const Json& node) {
    const Json* list = list_member(node, "servers");
    if (!list) return std::nullopt;
    for (const Json& entry : *list) {
        auto url = render_server_url(entry);
        // A relative URL such as /v1 names no host, so the search goes on to the next entry.
        if (!url || !starts_with_http_scheme(*url)) continue;
        while (!url->empty() && url->back() == '/') url->pop_back();
        return url;
    }
    return std::nullopt;
}

// Swagger 2.0 names one server by its host, base path and schemes: one URL per scheme, or the
// base path alone without a host.
std::vector<ServerDoc> servers_2_0(const Json& document) {
    std::vector<ServerDoc> out;
    auto host = text_member(document, "host");
    std::string base_path(text_member(document, "basePath").value_or(""));
    if (!host) {
        // Without a host, /v2 is still kept as a relative server URL; an empty or slashless base
        // path gives no server.
        if (base_path.starts_with('/')) out.push_back(ServerDoc{base_path, std::nullopt, {}});
        return out;
    }
    std::vector<std::string> schemes;
    if (const Json* list = list_member(document, "schemes")) {
        for (const Json& scheme : *list) {
            if (scheme.is_string() && (scheme == "https" || scheme == "http")) schemes.push_back(scheme.get<std::string>());
        }
    }
    // With no http or https entry listed, https is used, so a host gives at least one server.
    if (schemes.empty()) schemes.push_back("https");
    for (const std::string& scheme : schemes) out.push_back(ServerDoc{scheme + "://" + std::string(*host) + base_path, std::nullopt, {}});
    return out;
}

std::vector<ServerDoc> servers(const Json& document) {
    std::vector<ServerDoc> out;
    const Json* list = list_member(document, "servers");
    if (!list && text_member(document, "swagger")) return servers_2_0(document);
    if (!list) return out;
    for (const Json& entry : *list) {
        auto url = render_server_url(entry);
        if (!url) continue;
        out.push_back(ServerDoc{std::move(*url), non_empty_text(entry, "description"), server_variables(entry)});
    }
    return out;
}

}  // namespace morvane::engine::spec
