/*
 * Describes how one credential is obtained, as plain data, together with the document texts and
 * keys it is stored under. An `AuthProvider` is flat: `kind` selects a method, and the sections
 * for the different methods sit side by side as optional members. Nothing in the types ties `kind`
 * to its section, so code that resolves a provider must test that the section is present before
 * using it. An enumerator added to either enum needs a row in its table too.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/auth_inject.hpp"
#include "morvane/schema/auth_sender.hpp"
#include "morvane/schema/aws_sigv4_config.hpp"
#include "morvane/schema/boxed.hpp"
#include "morvane/schema/extraction.hpp"
#include "morvane/schema/oauth_config.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/request.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

enum class AuthProviderKind { Script, Integration, Request, Oauth2, AwsSigV4 };

template <>
inline constexpr auto enum_of<AuthProviderKind> = enumeration<AuthProviderKind>("AuthProviderKind", {
    {AuthProviderKind::Script, "script"},
    {AuthProviderKind::Integration, "integration"},
    {AuthProviderKind::Request, "request"},
    {AuthProviderKind::Oauth2, "oauth2"},
    {AuthProviderKind::AwsSigV4, "awsSigV4"},
});

enum class AuthIntegration { Keycloak, Clerk, Auth0, Firebase, Supabase };

template <>
inline constexpr auto enum_of<AuthIntegration> = enumeration<AuthIntegration>("AuthIntegration", {
    {AuthIntegration::Keycloak, "keycloak"},
    {AuthIntegration::Clerk, "clerk"},
    {AuthIntegration::Auth0, "auth0"},
    {AuthIntegration::Firebase, "firebase"},
    {AuthIntegration::Supabase, "supabase"},
});

// How a credential is obtained. The section for `kind` is looked for only when the provider
// is resolved; the reader accepts any combination of sections.
struct AuthProvider {
    std::string name;
    // The initial value serves objects built in code; the field table gives `kind` no default.
    AuthProviderKind kind = AuthProviderKind::Script;
    std::optional<std::string> script;  // workspace-relative path of the script file
    std::optional<AuthIntegration> integration;
    // Boxed rather than optional because a request is large; copying and comparing a provider
    // still reach the request's contents.
    Boxed<Request> request;
    std::optional<Extraction> extract;
    std::optional<OAuthConfig> oauth;
    std::optional<AwsSigV4Config> aws;
    TextMap config;
    std::vector<std::string> secretRefs;
    std::vector<AuthSender> senders;
    std::optional<AuthInject> inject;
    bool operator==(const AuthProvider&) const = default;
};

// An empty `config`, `secretRefs` or `senders` is left out on writing, so an empty list and an
// absent key are the same after a round trip.
template <>
inline constexpr auto fields_of<AuthProvider> = record("AuthProvider",
    field("name", &AuthProvider::name),
    field("kind", &AuthProvider::kind),
    field("script", &AuthProvider::script),
    field("integration", &AuthProvider::integration),
    field("request", &AuthProvider::request),
    field("extract", &AuthProvider::extract),
    field("oauth", &AuthProvider::oauth),
    field("aws", &AuthProvider::aws),
    field("config", &AuthProvider::config, with_default, omit_when_default),
    field("secretRefs", &AuthProvider::secretRefs, with_default, omit_when_default),
    field("senders", &AuthProvider::senders, with_default, omit_when_default),
    field("inject", &AuthProvider::inject));
// Keeps including files from instantiating the codec; one source file must hold the matching
// explicit instantiation, or linking fails.
extern template struct detail::RecordCodec<AuthProvider>;

}  // namespace morvane::schema
