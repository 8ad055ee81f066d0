/*
 * Declares the settings of an OAuth client as a record, with two enumerations stored as texts, so
 * that the generic codecs can read and write them as YAML and JSON. The struct holds the values,
 * while its `fields_of` entry decides the keys, which of them must be present and the order they
 * are written in. Nothing here checks that the settings fit the chosen grant.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

enum class OAuthGrant { AuthorizationCode, ClientCredentials, DeviceCode, RefreshToken };

template <>
inline constexpr auto enum_of<OAuthGrant> = enumeration<OAuthGrant>("OAuthGrant", {
    {OAuthGrant::AuthorizationCode, "authorizationCode"},
    {OAuthGrant::ClientCredentials, "clientCredentials"},
    {OAuthGrant::DeviceCode, "deviceCode"},
    {OAuthGrant::RefreshToken, "refreshToken"},
});

enum class OAuthClientAuth { Basic, Post, None };

template <>
inline constexpr auto enum_of<OAuthClientAuth> = enumeration<OAuthClientAuth>("OAuthClientAuth", {
    {OAuthClientAuth::Basic, "basic"},
    {OAuthClientAuth::Post, "post"},
    {OAuthClientAuth::None, "none"},
});

// The OAuth 2.0 client of a provider. The reader applies no default: every fallback (port 0,
// "/callback", PKCE on, "access_token") is the consumer's, so a set value always survives.
struct OAuthConfig {
    // The initialiser only serves code that builds a config itself: a document without `grant` is
    // refused, since its field declares no default.
    OAuthGrant grant = OAuthGrant::AuthorizationCode;
    std::optional<std::string> issuer;
    std::optional<std::string> authorizationUrl;
    std::optional<std::string> tokenUrl;
    std::optional<std::string> deviceAuthorizationUrl;
    std::optional<std::string> userinfoUrl;
    std::optional<std::string> sendersUrl;
    std::string clientId;
    std::optional<std::string> clientSecretRef;
    std::optional<std::string> refreshTokenRef;
    std::vector<std::string> scopes;
    std::optional<std::string> audience;
    std::optional<std::uint16_t> redirectPort;
    std::optional<std::string> redirectPath;
    // Has three states: a set false is written back as false, because omission asks whether the
    // optional holds a value, not what the value is.
    std::optional<bool> pkce;
    std::optional<OAuthClientAuth> clientAuth;
    TextMap extraParams;
    std::optional<std::string> tokenField;
    bool operator==(const OAuthConfig&) const = default;
};

// Only `grant` and `clientId` are required. A missing `scopes` or `extraParams` reads as empty and
// an empty one is not written. Renaming a key here makes documents that use the old one fail with
// an unknown field.
template <>
inline constexpr auto fields_of<OAuthConfig> = record("OAuthConfig",
    field("grant", &OAuthConfig::grant),
    field("issuer", &OAuthConfig::issuer),
    field("authorizationUrl", &OAuthConfig::authorizationUrl),
    field("tokenUrl", &OAuthConfig::tokenUrl),
    field("deviceAuthorizationUrl", &OAuthConfig::deviceAuthorizationUrl),
    field("userinfoUrl", &OAuthConfig::userinfoUrl),
    field("sendersUrl", &OAuthConfig::sendersUrl),
    field("clientId", &OAuthConfig::clientId),
    field("clientSecretRef", &OAuthConfig::clientSecretRef),
    field("refreshTokenRef", &OAuthConfig::refreshTokenRef),
    field("scopes", &OAuthConfig::scopes, with_default, omit_when_default),
    field("audience", &OAuthConfig::audience),
    field("redirectPort", &OAuthConfig::redirectPort),
    field("redirectPath", &OAuthConfig::redirectPath),
    field("pkce", &OAuthConfig::pkce),
    field("clientAuth", &OAuthConfig::clientAuth),
    field("extraParams", &OAuthConfig::extraParams, with_default, omit_when_default),
    field("tokenField", &OAuthConfig::tokenField));
extern template struct detail::RecordCodec<OAuthConfig>;

}  // namespace morvane::schema
