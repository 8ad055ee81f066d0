/*
 * Turns the method and protocol enums into display words, and reads a method back from text
 * whatever its case. The two directions are not mirror images: the names go out in mixed case,
 * while the parser is given upper case.
 */
#include "morvane/schema/http_method.hpp"

#include <string>

#include "morvane/schema/protocol.hpp"

namespace morvane::schema {

std::string_view display_name(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "Get";
        case HttpMethod::Head: return "Head";
        case HttpMethod::Post: return "Post";
        case HttpMethod::Put: return "Put";
        case HttpMethod::Patch: return "Patch";
        case HttpMethod::Delete: return "Delete";
        case HttpMethod::Options: return "Options";
    }
    // Reached only by a value outside the listed enumerators.
    return "Get";
}

std::optional<HttpMethod> parse_method_loose(std::string_view text) {
    std::string upper(text);
    // Only ASCII a to z are raised, without the locale, so "get" and "Get" both reach the parser
    // as "GET".
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return enum_of<HttpMethod>.parse(upper);
}

std::string_view display_name(Protocol protocol) {
    switch (protocol) {
        case Protocol::Http: return "Http";
        case Protocol::Grpc: return "Grpc";
        case Protocol::Graphql: return "Graphql";
        case Protocol::Websocket: return "Websocket";
        case Protocol::Langgraph: return "Langgraph";
        case Protocol::Mcp: return "Mcp";
    }
    return "Http";
}

}  // namespace morvane::schema
