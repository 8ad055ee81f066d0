#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/schema/http_method.hpp"
#include "morvane/schema/text_map.hpp"

// Which declared operation a mock request is for, and which declared response answers it.
// Works on path texts only, never on hosts, ports or parameter schemas.
namespace morvane::engine::mock::router {

struct Matched {
    const spec::ResolvedEndpoint* endpoint = nullptr;
    schema::TextMap params;
};
struct MethodNotAllowed {
    std::vector<schema::HttpMethod> allowed;  // in the order the endpoints were met
};
struct NotFound {};

using RouteResult = std::variant<Matched, MethodNotAllowed, NotFound>;

// The path prefixes of the servers' URLs, longest first, in the order `route` tries them.
std::vector<std::string> server_prefixes(const std::vector<spec::ServerDoc>& servers);

// The full path is tried first, then the path with each server prefix stripped.
RouteResult route(const spec::ResolvedSpec& spec, schema::HttpMethod method, std::string_view path);

// A declared response key read as a status from 100 to 599: "200", " 404 ", "+201".
std::optional<std::uint16_t> status_of(std::string_view key);

// The response served when nothing goes wrong, or nothing when none is declared.
const spec::ResponseDoc* success_response(const spec::ResolvedEndpoint& endpoint);

}  // namespace morvane::engine::mock::router
