#pragma once

#include <optional>
#include <string_view>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

enum class HttpMethod { Get, Head, Post, Put, Patch, Delete, Options };

template <>
inline constexpr auto enum_of<HttpMethod> = enumeration<HttpMethod>("HttpMethod", {
    {HttpMethod::Get, "GET"},
    {HttpMethod::Head, "HEAD"},
    {HttpMethod::Post, "POST"},
    {HttpMethod::Put, "PUT"},
    {HttpMethod::Patch, "PATCH"},
    {HttpMethod::Delete, "DELETE"},
    {HttpMethod::Options, "OPTIONS"},
});

// "Get", "Post", ...: the name messages and derived keys use.
std::string_view display_name(HttpMethod method);

// For free-text entry points: ASCII letters are capitalised before matching.
std::optional<HttpMethod> parse_method_loose(std::string_view text);

}  // namespace morvane::schema
