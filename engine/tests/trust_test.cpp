/*
 * Checks which provider documents `names_a_secret` reports as naming a secret. Each case is a YAML
 * fragment that `provider_of` parses into an `AuthProvider`, so the schema reader and the
 * predicate are exercised together. One table holds fragments that must be reported, the other
 * fragments that must not.
 */
#include <gtest/gtest.h>

#include <morvane/engine/project_trust.hpp>
#include <morvane/schema/record.hpp>

namespace morvane::engine {
namespace {

// Puts the `name: p` line in front, so a fragment must start at the top level of the document and
// leave out its own name.
schema::AuthProvider provider_of(const std::string& yaml) {
    auto read = schema::read_yaml_text<schema::AuthProvider>("name: p\n" + yaml);
    // gtest's ASSERT macros need a function returning void, so a failed read is recorded here and
    // the function goes on.
    EXPECT_TRUE(read) << read.error().message;
    // After a failed read there is no value to take; an empty provider lets the remaining cases
    // still run.
    return read ? read.value() : schema::AuthProvider{};
}

// Every field a provider document can name a secret in, each alone: any one makes the provider
// wait for trust, whatever its `secretRefs` list says.
TEST(ProjectTrust, AProviderNamingASecretInAnyFieldIsOneThatSendsSecrets) {
    const std::pair<const char*, const char*> cases[] = {
        {"the list of its secrets", "kind: script\nsecretRefs: [S]\n"},
        {"an OAuth client secret", "kind: oauth2\noauth: {grant: clientCredentials, clientId: c, clientSecretRef: S}\n"},
        {"an OAuth refresh token", "kind: oauth2\noauth: {grant: refreshToken, clientId: c, refreshTokenRef: S}\n"},
        {"an AWS key pair", "kind: awsSigV4\naws: {region: r, service: s, accessKeyIdRef: A, secretAccessKeyRef: S}\n"},
        {"an AWS session token",
         "kind: awsSigV4\naws: {region: r, service: s, accessKeyIdRef: '', secretAccessKeyRef: '', sessionTokenRef: S}\n"},
        {"an integration's secret setting", "kind: integration\nintegration: clerk\nconfig: {secretKeyRef: S}\n"},
        {"a sender's password", "kind: integration\nintegration: supabase\nsenders: [{id: ann, secretRef: S}]\n"},
        {"its request's inline secret",
         "kind: request\nrequest: {name: r, method: POST, url: 'http://h/t', auth: {inline: {scheme: bearer, valueRef: S}}}\n"},
        {"its request's further inline secrets",
         "kind: request\nrequest: {name: r, method: POST, url: 'http://h/t', auth: {inline: {scheme: bearer, valueRef: '', "
         "secretRefs: [S]}}}\n"},
        {"its request's proxy password",
         "kind: request\nrequest: {name: r, method: POST, url: 'http://h/t', settings: {proxy: {url: 'http://p', auth: "
         "{username: u, passwordRef: S}}}}\n"},
        {"its request's client key", "kind: request\nrequest: {name: r, method: POST, url: 'http://h/t', settings: {tls: "
                                     "{clientKeyRef: S}}}\n"},
    };
    for (const auto& [field, yaml] : cases) EXPECT_TRUE(names_a_secret(provider_of(yaml))) << field;

    // Having the kind or section that could hold a secret is not enough: an `oauth` block without
    // a reference, a request with a plain header, and a `clientSecretRef` of two spaces all count
    // as naming none.
    const char* none[] = {
        "kind: oauth2\noauth: {grant: clientCredentials, clientId: c, tokenUrl: 'http://h/t'}\n",
        "kind: request\nrequest: {name: r, method: POST, url: 'http://h/t', headers: {X-Client: v}}\n",
        "kind: oauth2\noauth: {grant: clientCredentials, clientId: c, clientSecretRef: '  '}\n",
    };
    for (const char* yaml : none) EXPECT_FALSE(names_a_secret(provider_of(yaml))) << yaml;
}

}  // namespace
}  // namespace morvane::engine
