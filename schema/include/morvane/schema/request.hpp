/*
 * Models a saved request as a plain value and pairs each document key with a member pointer, which
 * gives the record codec its description of the type. The struct and the `fields_of` list are
 * separate: a member added to the struct joins the defaulted equality at once, but has no key
 * until a `field` line is added for it.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/assertion.hpp"
#include "morvane/schema/auth_ref.hpp"
#include "morvane/schema/body.hpp"
#include "morvane/schema/graphql_call.hpp"
#include "morvane/schema/grpc_call.hpp"
#include "morvane/schema/http_method.hpp"
#include "morvane/schema/langgraph_call.hpp"
#include "morvane/schema/mcp_call.hpp"
#include "morvane/schema/protocol.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/request_scripts.hpp"
#include "morvane/schema/route_matcher_ref.hpp"
#include "morvane/schema/send_settings.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

// One saved request of any protocol. Every block is kept whatever the protocol; nothing here
// checks that the block the protocol needs is present, or that names are unique.
struct Request {
    std::string name;
    // This initializer and `defaults_to` in the field list name the same protocol. Change them
    // together, or a Request built in code and the field list would disagree.
    Protocol protocol = Protocol::Http;
    // Get is the value of a Request built in code; the field list states no default for this key,
    // unlike `protocol`.
    HttpMethod method = HttpMethod::Get;
    std::string url;
    TextMap query;
    TextMap headers;
    std::optional<Body> body;
    std::optional<AuthRef> auth;
    std::optional<GrpcCall> grpc;
    std::optional<GraphqlCall> graphql;
    std::optional<LangGraphCall> langgraph;
    std::optional<McpCall> mcp;
    std::optional<std::string> prerunChain;
    std::optional<RouteMatcherRef> routeMatcher;
    std::optional<bool> useCookieJar;  // none and true both take part in the cookie jar
    // An absent list and a present empty one are different values and compare unequal.
    std::optional<std::vector<Assertion>> tests;
    std::optional<SendSettings> settings;
    std::optional<RequestScripts> scripts;
    bool operator==(const Request&) const = default;
};

template <>
inline constexpr auto fields_of<Request> = record("Request",
    field("name", &Request::name),
    field("protocol", &Request::protocol, defaults_to(Protocol::Http)),
    field("method", &Request::method),
    field("url", &Request::url),
    field("query", &Request::query, with_default, omit_when_default),
    field("headers", &Request::headers, with_default, omit_when_default),
    field("body", &Request::body),
    field("auth", &Request::auth),
    field("grpc", &Request::grpc),
    field("graphql", &Request::graphql),
    field("langgraph", &Request::langgraph),
    field("mcp", &Request::mcp),
    field("prerunChain", &Request::prerunChain),
    field("routeMatcher", &Request::routeMatcher),
    field("useCookieJar", &Request::useCookieJar),
    field("tests", &Request::tests),
    field("settings", &Request::settings),
    field("scripts", &Request::scripts));
// Including files do not instantiate the codec implicitly, so the program needs one explicit
// instantiation definition to link.
extern template struct detail::RecordCodec<Request>;

}  // namespace morvane::schema
