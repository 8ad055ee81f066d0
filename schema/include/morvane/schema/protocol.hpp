#pragma once

#include <string_view>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// A request without a protocol is an HTTP request.
enum class Protocol { Http, Grpc, Graphql, Websocket, Langgraph, Mcp };

template <>
inline constexpr auto enum_of<Protocol> = enumeration<Protocol>("Protocol", {
    {Protocol::Http, "http"},
    {Protocol::Grpc, "grpc"},
    {Protocol::Graphql, "graphql"},
    {Protocol::Websocket, "websocket"},
    {Protocol::Langgraph, "langgraph"},
    {Protocol::Mcp, "mcp"},
});

// "Http", "Graphql", ...: the name messages use.
std::string_view display_name(Protocol protocol);

}  // namespace morvane::schema
