#include "morvane/engine/credential.hpp"

#include <gtest/gtest.h>

namespace morvane::engine {
namespace {

TEST(CredentialRule, NamesAreReadByTheirWordParts) {
    const struct {
        const char* name;
        bool credential;
    } cases[] = {
        {"password", true},
        {"sig", true},
        {"signature", true},
        {"X-Amz-Signature", true},
        {"X-Goog-Signature", true},
        {"X-Amz-Security-Token", true},
        {"X-Amz-Credential", true},
        {"key", true},
        {"X-Auth-Key", true},
        {"Ocp-Apim-Subscription-Key", true},
        {"X-Functions-Key", true},
        {"Proxy-Authorization", true},
        {"private_key", true},
        {"jwt", true},
        {"passphrase", true},
        {"X-Session-Id", true},
        {"session_id", true},
        {"sessionId", true},
        {"JSESSIONID", true},
        {"otp", true},
        {"X-Pass", true},
        {"X-Passphrase", true},
        {"X-User-Pin", true},
        {"apiKey", true},
        {"XAPIKey", true},
        {"api-key", true},
        {"apikey", true},
        {"access_token", true},
        {"accesstoken", true},
        {"clientsecret", true},
        {"auth", true},
        {"Cookie", true},
        {"new_password2", true},
        {"oauth_consumer_key", true},
        {"X-CSRF-Token", true},
        {"sid", true},
        {"X-Sid", true},
        // Words that only begin or end like a credential.
        {"keyword", false},
        {"passenger", false},
        {"author", false},
        {"authority", false},
        {"monkey", false},
        {"design", false},
        {"inside", false},
        {"tokenizer", false},
        // Ids, counts, cursors and descriptions of a credential.
        {"email", false},
        {"user_id", false},
        {"client_id", false},
        {"page", false},
        {"key_id", false},
        {"token_type", false},
        {"token_type_hint", false},
        {"authType", false},
        {"auth_url", false},
        {"tokenUrl", false},
        {"expires_in", false},
        {"max_tokens", false},
        {"pageToken", false},
        {"nextPageToken", false},
        {"Idempotency-Key", false},
        {"Sec-WebSocket-Key", false},
        {"public_key", false},
        {"proxyPasswordRef", false},
        {"secretStore", false},
        {"oauth_signature_method", false},
        {"X-Amz-SignedHeaders", false},
        {"AccountSid", false},
        {"MessagingServiceSid", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_credential_name(c.name), c.credential) << c.name;
}

TEST(CredentialRule, ValuesAreFoundByTheirShapeWhereTheyStand) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln";
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----";
    const struct {
        std::string value;
        std::vector<std::string> found;
    } cases[] = {
        {"Bearer abc.def", {"abc.def"}},
        {"  bearer   tok-1  ", {"tok-1"}},
        {"Basic YWxpY2U6cHc=", {"YWxpY2U6cHc="}},
        {"Digest username=\"a\", response=\"9f\"", {"username=\"a\", response=\"9f\""}},
        {"Bearer", {}},
        {"Bearer ", {}},
        {"Bearer {{token}}", {}},
        {"Bearer of bad news", {}},
        {"Basic plan", {}},
        {"Digest of the week", {}},
        {"token=" + jwt + "&x=1", {jwt}},
        {"see " + jwt, {jwt}},
        {"eyJ.not", {}},
        {"https://alice:pw-1@a.test/x", {"pw-1"}},
        {"https://alice@a.test/x", {}},
        {"https://alice:{{pw}}@a.test", {}},
        {"mailto:alice@example.com", {}},
        {"alice@example.com", {}},
        {"key: " + pem + " end", {pem}},
        {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", {}},
        {"id=AKIAIOSFODNN7EXAMPLE", {"AKIAIOSFODNN7EXAMPLE"}},
        {"AKIAIOSFODNN7EXAMPLEX", {}},
        {"ghp_0123456789abcdefABCDEF0123456789abcd", {"ghp_0123456789abcdefABCDEF0123456789abcd"}},
        {"ghp_short", {}},
        {"12345", {}},
        {"page 2 of 10", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (const CredentialSpan& span : credential_spans(c.value)) found.push_back(c.value.substr(span.at, span.length));
        EXPECT_EQ(found, c.found) << c.value;
    }
}

// Personal data found inside or across other personal data is one span over both, named by the
// one that starts first: the page masks each byte once, in order.
TEST(CredentialRule, PersonalDataIsFoundInOrderAndApart) {
    const struct {
        std::string value;
        std::vector<std::string> spans;  // at+length kind
    } cases[] = {
        {"123-45-6789@example.com", {"0+23 email"}},
        {"to john.123-45-6789@x.com", {"3+22 email"}},
        {"a@4111-1111-1111-1111.test", {"0+26 email"}},
        {"4111 1111 1111 1111@a.co", {"0+24 creditCardLike"}},
        {"123-45-6789 a@b.co 4111-1111-1111-1111", {"0+11 ssnLike", "12+6 email", "19+19 creditCardLike"}},
        {"no one here", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> spans;
        for (const CredentialSpan& span : personal_spans(c.value))
            spans.push_back(std::to_string(span.at) + "+" + std::to_string(span.length) + " " + std::string(span.kind));
        EXPECT_EQ(spans, c.spans) << c.value;
    }
}

}  // namespace
}  // namespace morvane::engine
