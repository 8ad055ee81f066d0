#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// `passwordRef` names a project secret, never the password.
struct ProxyAuth {
    std::string username;
    std::string passwordRef;
    bool operator==(const ProxyAuth&) const = default;
};

template <>
inline constexpr auto fields_of<ProxyAuth> = record("ProxyAuth",
    field("username", &ProxyAuth::username),
    field("passwordRef", &ProxyAuth::passwordRef));
extern template struct detail::RecordCodec<ProxyAuth>;

// `noProxy` is kept as one text; the HTTP client splits it.
struct ProxySettings {
    std::string url;
    std::optional<std::string> noProxy;
    std::optional<ProxyAuth> auth;
    bool operator==(const ProxySettings&) const = default;
};

template <>
inline constexpr auto fields_of<ProxySettings> = record("ProxySettings",
    field("url", &ProxySettings::url),
    field("noProxy", &ProxySettings::noProxy),
    field("auth", &ProxySettings::auth));
extern template struct detail::RecordCodec<ProxySettings>;

}  // namespace morvane::schema
