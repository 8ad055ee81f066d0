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
        if (!url || !starts_with_http_scheme(*url)) continue;
        while (!url->empty() && url->back() == '/') url->pop_back();
        return url;
    }
    return std::nullopt;
}

std::vector<ServerDoc> servers(const Json& document) {
    std::vector<ServerDoc> out;
    const Json* list = list_member(document, "servers");
    if (!list) return out;
    for (const Json& entry : *list) {
        auto url = render_server_url(entry);
        if (!url) continue;
        out.push_back(ServerDoc{std::move(*url), non_empty_text(entry, "description"), server_variables(entry)});
    }
    return out;
}

}  // namespace morvane::engine::spec
