/*
 * Checks how AuthProvider, OAuthConfig and AwsSigV4Config are read and written as provider-file
 * YAML, as YAML from a collection, and as JSON. One test sends whole records through a round trip;
 * the others are tables whose rows give a label, a rewriting function, an input, and either the
 * text expected back or the exact error message. The three forms differ in strictness and wording,
 * so similar input often appears under more than one of them with different outcomes.
 */
#include <gtest/gtest.h>

#include "morvane/schema/auth_provider.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

// Gives a value to each field of the provider, several of them empty, zero or false. A writer that
// took such values for absent ones would lose them, and the round trip would then compare unequal.
AuthProvider full_provider() {
    AuthProvider p;
    p.name = "login";
    p.kind = AuthProviderKind::Request;
    // Set but empty, which is distinct from having no script at all.
    p.script = "";
    p.integration = AuthIntegration::Supabase;
    Request r;
    r.name = "token";
    r.url = "https://auth.local/token";
    r.method = HttpMethod::Post;
    p.request = r;
    p.extract = Extraction{"token", ExtractSource::Body, "$.access_token"};
    OAuthConfig oauth;
    oauth.grant = OAuthGrant::DeviceCode;
    oauth.clientId = "cli";
    oauth.redirectPort = 0;
    oauth.pkce = false;
    oauth.issuer = "";
    // The repeated scope shows that scopes are a list: dropping the second one would break
    // equality.
    oauth.scopes = {"openid", "openid"};
    // Given with b before a, while the writers put these keys in order, so equality after a round
    // trip must not depend on the order used here.
    oauth.extraParams = {{"b", "2"}, {"a", "1"}};
    p.oauth = oauth;
    // Filled by position: region, service, the two key references, then a session token reference
    // that is set but empty and an endpoint that is absent. Both states must survive the round
    // trip.
    p.aws = AwsSigV4Config{"eu-west-1", "s3", "AK", "SK", "", std::nullopt};
    p.config = {{"port", "8080"}};
    p.secretRefs = {"AK", "SK"};
    p.senders = {AuthSender{"u1", "", "", std::nullopt, {}}};
    p.inject = AuthInject{InjectTarget::Query, "access_token", ""};
    return p;
}

}  // namespace

TEST(AuthProvider, RoundTripsInEveryFormAndCopiesItsRequestDeeply) {
    const AuthProvider p = full_provider();
    expect_round_trip(p);
    // The opposite extreme: only name and kind carry values. The braces follow declaration order,
    // so a field added or moved in AuthProvider affects this line.
    expect_round_trip(AuthProvider{"bare", AuthProviderKind::AwsSigV4, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});

    AuthProvider copy = p;
    // Changes the nested request through the copy alone. The original must keep its address, which
    // fails if both share one request, and the comparison must look inside the request to see the
    // difference.
    copy.request->url = "https://elsewhere";
    EXPECT_EQ(p.request->url, "https://auth.local/token");
    EXPECT_FALSE(copy == p);
}

// Covers the provider's own keys, the spellings of its enums, and absent, null and empty values.
// When both required keys are missing, name is reported before kind.
TEST(AuthProvider, ReadsAndWritesAsItsRulesSay) {
    // The provider-file reader puts the field's path before many errors and a position after them,
    // counted from 1: in "kind: OAuth2" on the second line the value begins at column 7. It
    // accepts a plain 42 where text is expected and writes it back quoted, so that it stays text.
    const auto yaml = &rewrite_yaml<AuthProvider>;
    // Reads the same YAML by way of a value tree, where scalars already have types. A plain 8080
    // is therefore a number and refused as text, and errors carry neither path nor position. A
    // null secretRefs, refused in a provider file, counts as absent here.
    const auto tree = &rewrite_tree<AuthProvider>;
    // JSON is as strict about text as the tree, and it refuses a null secretRefs, though a null
    // request is accepted as absent.
    const auto json = &rewrite_json<AuthProvider>;
    // The message lists the keys in declaration order, so adding, renaming or moving a field of
    // AuthProvider means changing this text too.
    const std::string keys =
        "one of `name`, `kind`, `script`, `integration`, `request`, `extract`, `oauth`, `aws`, `config`, "
        "`secretRefs`, `senders`, `inject`";
    // Output follows the record's order, not the input's, and leaves out empty config and
    // secretRefs. Keys inside config are free: with b: 2, a: 1, b: 3 the later b wins and the
    // result is sorted, giving a: '1' and b: '3'. An enum may also be written as a YAML tag or as
    // a JSON object with one member holding null; content such as x after the tag is an error.
    check_rewrites({
        {"a provider file as written", yaml,
         "secretRefs:\n- LOGIN_PASSWORD\nconfig:\n  tenant: demo\n  audience: api\nscript: .morvane/auth/login.js\n"
         "kind: script\nname: login\n",
         "name: login\nkind: script\nscript: .morvane/auth/login.js\nconfig:\n  audience: api\n  tenant: demo\n"
         "secretRefs:\n- LOGIN_PASSWORD\n"},
        {"an empty file names name", yaml, "", "missing field `name`"},
        {"neither name nor kind names name", json, "{}", "missing field `name`"},
        {"a name alone names kind", json, R"({"name":"n"})", "missing field `kind`"},
        {"OAuth2 is unknown", yaml, "name: n\nkind: OAuth2\n",
         "kind: unknown variant `OAuth2`, expected one of `script`, `integration`, `request`, `oauth2`, `awsSigV4` at "
         "line 2 column 7"},
        {"the tagged kind", yaml, "name: n\nkind: !oauth2\n", "name: n\nkind: oauth2\n"},
        {"the one-member object kind", json, R"({"name":"n","kind":{"awsSigV4":null}})", R"({"name":"n","kind":"awsSigV4"})"},
        {"an empty kind object", json, R"({"name":"n","kind":{}})", "invalid value: map, expected map with a single key"},
        {"a number kind", json, R"({"name":"n","kind":3})", "invalid type: integer `3`, expected string or map"},
        {"script: with no value is none; '' is kept", yaml, "name: n\nkind: script\nscript:\n", "name: n\nkind: script\n"},
        {"secretRefs ~ in a provider file", yaml, "name: n\nkind: script\nsecretRefs: ~\n",
         "secretRefs: invalid type: unit value, expected a sequence at line 3 column 13"},
        {"secretRefs ~ in a collection", tree, "name: n\nkind: script\nsecretRefs: ~\n", "name: n\nkind: script\n"},
        {"secretRefs null in JSON", json, R"({"name":"n","kind":"script","secretRefs":null})",
         "invalid type: null, expected a sequence"},
        {"config keeps the later value and sorts", yaml, "name: n\nkind: script\nconfig:\n  b: 2\n  a: 1\n  b: 3\n",
         "name: n\nkind: script\nconfig:\n  a: '1'\n  b: '3'\n"},
        {"a number in config from a collection", tree, "name: n\nkind: script\nconfig:\n  port: 8080\n",
         "invalid type: integer `8080`, expected a string"},
        {"name 42 in a provider file", yaml, "name: 42\nkind: script\n", "name: '42'\nkind: script\n"},
        {"name 42 in JSON", json, R"({"name":42,"kind":"script"})", "invalid type: integer `42`, expected a string"},
        {"tokenUrl belongs in oauth", json, R"({"name":"n","kind":"oauth2","tokenUrl":"u"})",
         "unknown field `tokenUrl`, expected " + keys},
        {"integration forms", json, R"({"name":"n","kind":"integration","integration":{"clerk":null}})",
         R"({"name":"n","kind":"integration","integration":"clerk"})"},
        {"a tagged integration with content", yaml, "name: n\nkind: integration\nintegration: !supabase x\n",
         "integration: invalid value: string \"x\", expected null at line 3 column 14"},
        {"empty config and secretRefs are left out", json,
         R"({"name":"n","kind":"script","config":{},"secretRefs":[],"request":null})", R"({"name":"n","kind":"script"})"},
        {"the request reads by the request reader", json,
         R"({"name":"n","kind":"request","request":{"name":"r","method":"get","url":"u"}})",
         "unknown variant `get`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `PATCH`, `DELETE`, `OPTIONS`"},
    });
}

// Only grant and clientId are required, and grant is named first when both are missing. An unknown
// key is reported ahead of missing ones, as the clientSecret row shows: its input lacks both.
TEST(OAuthConfig, ReadsAndWritesAsItsRulesSay) {
    // In a provider file a redirectPort of -1 is an invalid type, while the tree calls the same
    // input an invalid value. The two wordings are separate expectations and should not be merged.
    const auto yaml = &rewrite_yaml<OAuthConfig>;
    const auto tree = &rewrite_tree<OAuthConfig>;
    // Port 65536 is one more than 16 bits can hold, and 8080.0 is refused although it is a whole
    // number: the written form decides, not the amount.
    const auto json = &rewrite_json<OAuthConfig>;
    // Optional single values are written whenever they are set, so an empty issuer, port 0 and
    // pkce false come back, while empty scopes and extraParams disappear. In a provider file the
    // grant may be plain text or a tag; a mapping such as {deviceCode: ~} is refused, unlike the
    // one-member object that JSON accepts for the provider's kind.
    check_rewrites({
        {"grant and clientId only, in declaration order", json, R"({"clientId":"c","grant":"clientCredentials"})",
         R"({"grant":"clientCredentials","clientId":"c"})"},
        {"neither required key names grant", json, "{}", "missing field `grant`"},
        {"set values survive, however empty", json,
         R"({"grant":"refreshToken","clientId":"c","issuer":"","redirectPort":0,"pkce":false,"scopes":[],"extraParams":{}})",
         R"({"grant":"refreshToken","issuer":"","clientId":"c","redirectPort":0,"pkce":false})"},
        {"redirectPort 65536", json, R"({"grant":"deviceCode","clientId":"c","redirectPort":65536})",
         "invalid value: integer `65536`, expected u16"},
        {"redirectPort -1 in a provider file", yaml, "grant: deviceCode\nclientId: c\nredirectPort: -1\n",
         "redirectPort: invalid type: integer `-1`, expected u16 at line 3 column 15"},
        {"redirectPort -1 in a collection", tree, "grant: deviceCode\nclientId: c\nredirectPort: -1\n",
         "invalid value: integer `-1`, expected u16"},
        {"redirectPort 8080.0", json, R"({"grant":"deviceCode","clientId":"c","redirectPort":8080.0})",
         "invalid type: floating point `8080.0`, expected u16"},
        {"plain clientId and tokenField are texts in a provider file", yaml,
         "grant: clientCredentials\nclientId: 12345\ntokenField: true\n",
         "grant: clientCredentials\nclientId: '12345'\ntokenField: 'true'\n"},
        {"a plain clientId in a collection", tree, "grant: clientCredentials\nclientId: 12345\n",
         "invalid type: integer `12345`, expected a string"},
        {"clientAuth Basic", json, R"({"grant":"deviceCode","clientId":"c","clientAuth":"Basic"})",
         "unknown variant `Basic`, expected one of `basic`, `post`, `none`"},
        {"the tagged grant", yaml, "grant: !clientCredentials ~\nclientId: c\n", "grant: clientCredentials\nclientId: c\n"},
        {"a tagged grant with content", yaml, "grant: !clientCredentials x\nclientId: c\n",
         "grant: invalid value: string \"x\", expected null at line 1 column 8"},
        {"a grant mapping", yaml, "grant: {deviceCode: ~}\nclientId: c\n",
         "grant: invalid type: map, expected a YAML tag starting with '!' at line 1 column 8"},
        {"a grant member holding 1", json, R"({"grant":{"deviceCode":1},"clientId":"c"})",
         "invalid type: integer `1`, expected unit"},
        {"extraParams in key order", json, R"({"grant":"deviceCode","clientId":"c","extraParams":{"b":"1","a":"2"}})",
         R"({"grant":"deviceCode","clientId":"c","extraParams":{"a":"2","b":"1"}})"},
        {"clientSecret is unknown", json, R"({"clientSecret":"s"})",
         "unknown field `clientSecret`, expected one of `grant`, `issuer`, `authorizationUrl`, `tokenUrl`, "
         "`deviceAuthorizationUrl`, `userinfoUrl`, `sendersUrl`, `clientId`, `clientSecretRef`, `refreshTokenRef`, "
         "`scopes`, `audience`, `redirectPort`, `redirectPath`, `pkce`, `clientAuth`, `extraParams`, `tokenField`"},
        {"null scopes in a provider file", yaml, "grant: deviceCode\nclientId: c\nscopes: ~\n",
         "scopes: invalid type: unit value, expected a sequence at line 3 column 9"},
    });
}

// Four keys are required, and the first missing one in declaration order is named: {} reports
// region, and a region alone reports service.
TEST(AwsSigV4Config, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<AwsSigV4Config>;
    // Takes the same text as the provider-file row before it, where region 1 becomes '1'; read
    // from a collection, the number is refused.
    const auto tree = &rewrite_tree<AwsSigV4Config>;
    // A wrong value stops the reading at once: a null region is reported as a type error although
    // the other three required keys are missing too.
    const auto json = &rewrite_json<AwsSigV4Config>;
    // A null sessionTokenRef is dropped on writing, while an empty stsEndpoint comes back as ''.
    // In the last row the first stsEndpoint is null, yet the second is still a duplicate, so a
    // reader has to remember that a key was seen and not just whether it holds a value. That error
    // also comes before the missing region is noticed.
    check_rewrites({
        {"required keys in any order", yaml, "secretAccessKeyRef: S\nregion: r\naccessKeyIdRef: A\nservice: s\n",
         "region: r\nservice: s\naccessKeyIdRef: A\nsecretAccessKeyRef: S\n"},
        {"empty names region", json, "{}", "missing field `region`"},
        {"region alone names service", json, R"({"region":"r"})", "missing field `service`"},
        {"lacking only the secret key", json, R"({"region":"r","service":"s","accessKeyIdRef":"A"})",
         "missing field `secretAccessKeyRef`"},
        {"Region is unknown", json, R"({"Region":"r"})",
         "unknown field `Region`, expected one of `region`, `service`, `accessKeyIdRef`, `secretAccessKeyRef`, "
         "`sessionTokenRef`, `stsEndpoint`"},
        {"sessionTokenRef ~ is none, '' is kept", yaml,
         "region: r\nservice: s\naccessKeyIdRef: A\nsecretAccessKeyRef: S\nsessionTokenRef: ~\nstsEndpoint: ''\n",
         "region: r\nservice: s\naccessKeyIdRef: A\nsecretAccessKeyRef: S\nstsEndpoint: ''\n"},
        {"a plain number region in a provider file", yaml, "region: 1\nservice: s\naccessKeyIdRef: A\nsecretAccessKeyRef: S\n",
         "region: '1'\nservice: s\naccessKeyIdRef: A\nsecretAccessKeyRef: S\n"},
        {"the same in a collection", tree, "region: 1\nservice: s\naccessKeyIdRef: A\nsecretAccessKeyRef: S\n",
         "invalid type: integer `1`, expected a string"},
        {"null region in JSON", json, R"({"region":null})", "invalid type: null, expected a string"},
        {"a null then a text endpoint", yaml, "stsEndpoint: ~\nstsEndpoint: u\n", "duplicate field `stsEndpoint`"},
    });
}
