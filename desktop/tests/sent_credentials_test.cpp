#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <morvane/engine/base64.hpp>

#include "commands/sent_credentials.hpp"

namespace morvane::desktop::commands::sent_credentials {
namespace {

using schema::Json;

std::string hex(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

std::string utf16le_hex(std::string_view ascii) {
    std::string out;
    for (char c : ascii) out += hex(std::string{c, '\0'});
    return out;
}

const Json sent = {{"method", "GET"},
                   {"url", "http://api.test/x?api_key=k%2Fey-9f8e&page=2"},
                   {"query", Json::object()},
                   {"headers",
                    {{"Authorization", "Bearer t0k/en+9f8e"},
                     {"Accept", "application/json"},
                     {"X-Api-Key", "{{apiKey}}"},
                     {"Cookie", "theme=dark; sid=s1d-77Qx+Lm"}}}};

Json reply(const std::string& echo) {
    return {{"status", 200},
            {"headers", {{"x-echo", echo}, {"set-cookie", "csrf=c5rf-Zq81Lw; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}}},
            {"body", echo},
            {"tests", Json::array({{{"label", "echo"}, {"passed", false}, {"actual", echo}}})},
            {"bodyBase64", engine::base64(echo)},
            {"sentRequest", sent}};
}

// What an agent reads of a reply that echoes the send: no credential it carried, as sent or
// however the peer spelled it, in any string of the reply; the cookies the reply set as well.
TEST(SentCredentials, AReplyKeepsNoCredentialTheSendCarried) {
    struct Case {
        const char* form;
        std::string echo;
    };
    const std::vector<Case> cases = {
        {"as sent", "got Bearer t0k/en+9f8e"},
        {"without its scheme", R"({"token":"t0k/en+9f8e"})"},
        {"percent-encoded", "token=t0k%2Fen%2B9f8e"},
        {"percent-encoded in lower case", "token=t0k%2fen%2b9f8e"},
        {"JSON-escaped", R"({"auth":"Bearer t0k\/en+9f8e"})"},
        {"base64", "v=" + engine::base64("t0k/en+9f8e")},
        {"a Basic credential", "Authorization: Basic " + engine::base64("me:t0k/en+9f8e")},
        {"hex", hex("t0k/en+9f8e")},
        {"HTML references", "t0k&sol;en&#43;9f8e"},
        {"UTF-16 in hex", utf16le_hex("t0k/en+9f8e")},
        {"a query credential", R"({"api_key":"k/ey-9f8e"})"},
        {"a cookie sent", "cookies: sid=s1d-77Qx+Lm"},
        {"a cookie sent, base64", engine::base64("sid=s1d-77Qx+Lm")},
        {"a cookie the reply set", "your csrf is c5rf-Zq81Lw"},
    };
    for (const Case& c : cases) {
        const Json out = without_sent_credentials(reply(c.echo), {});
        const std::string text = out.dump();
        for (const char* value : {"t0k", "k/ey", "k%2Fey", "s1d-77Qx", "c5rf-Zq81Lw"})
            EXPECT_EQ(text.find(value), std::string::npos) << c.form << ": " << text;
        EXPECT_FALSE(out.contains("bodyBase64")) << c.form;
        EXPECT_EQ(out["sentRequest"]["url"], "http://api.test/x?api_key=•••&page=2") << c.form;
        EXPECT_TRUE(out["headers"].contains("set-cookie") && out["headers"].contains("x-echo")) << "keys stay: " << c.form;
    }
}

TEST(SentCredentials, TheValuesAreTheCredentialsNotReferencesOrOtherHeaders) {
    std::vector<std::string> values = sent_credential_values(reply(""));
    std::sort(values.begin(), values.end());
    // Every cookie's value, whatever its name: the jar's values are never an agent's to read.
    EXPECT_EQ(values, (std::vector<std::string>{"Bearer t0k/en+9f8e", "c5rf-Zq81Lw", "dark", "k/ey-9f8e", "s1d-77Qx+Lm",
                                                "t0k/en+9f8e", "theme=dark; sid=s1d-77Qx+Lm"}));
}

// A value the provider filled from a secret, in a header the credential rule does not name.
TEST(SentCredentials, ASecretOfTheProviderCountsAsSent) {
    Json response = reply("the gateway saw X-Tenant-Key: tenant-9Kq2/Lz");
    response["sentRequest"]["headers"]["X-Tenant-Key"] = "tenant-9Kq2/Lz";
    const std::string text = without_sent_credentials(response, {"tenant-9Kq2/Lz"}).dump();
    EXPECT_EQ(text.find("tenant-9Kq2"), std::string::npos) << text;
}

// A history row: the request as the page keeps it names where its credentials went, and the row's
// texts (a body prefix, an error) keep none of them, however the peer echoed them.
TEST(SentCredentials, ARowKeepsNoCredentialItsRequestCarried) {
    const std::string token = "t0k/en+9f8e";
    const Json request = {{"method", "GET"},
                          {"url", "http://alice:pa55-w0rd@api.test/x"},
                          {"headers", {{"X-Tenant", "ten-77Qx/Lz"}, {"Accept", "text/plain"}}},
                          {"body", {{"contentType", "application/json"}, {"content", R"({"user":"alice","password":"hun7er-2 pass"})"}}},
                          {"auth", {{"provider", ""}, {"inline", {{"scheme", "apiKey"}, {"name", "X-Tenant"}}}}}};
    struct Case {
        const char* form;
        std::string text;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"the bearer token, base64", engine::base64("Bearer " + token), "t0k"},
        {"the inline key under a name of its auth", "tenant " + engine::base64("ten-77Qx/Lz"), "ten-77Qx"},
        {"the URL's password", "login as alice:" + hex("pa55-w0rd"), "pa55-w0rd"},
        {"a password of a JSON body, form-encoded", "login user=alice&password=hun7er-2+pass", "hun7er"},
        {"a token the error text names", "401 for eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ6UTgxIn0.c2lnLXpRODEtTHc5Zng", "eyJzdWIiOiJ6UTgxIn0"},
    };
    for (const Case& c : cases) {
        Json row = {{"request", request}, {"body", c.text}, {"error", c.text}, {"sentRequest", sent}};
        const Json out = without_sent_credentials(row, {});
        EXPECT_EQ(out.dump().find(c.value), std::string::npos) << c.form << ": " << out.dump();
        EXPECT_EQ(out["request"]["headers"]["Accept"], "text/plain") << c.form;
    }
}

// The page asks which names are credentials; what it is told must match the importers' rule.
TEST(SentCredentials, CredentialNamesAnswerTheOneRule) {
    const std::vector<std::string> names = {"Authorization", "X-Api-Key", "session_id", "apiKey",   "X-Amz-Signature",
                                            "Cookie",        "page",      "author",     "keyword", "max_tokens",
                                            "Accept",        "Authorization"};
    EXPECT_EQ(credential_names(names), (std::vector<std::string>{"Authorization", "X-Api-Key", "session_id", "apiKey",
                                                                 "X-Amz-Signature", "Cookie"}));
}

// What the page's masks and refusals are told of each text, in the units the page indexes by:
// a credential or personal data by its shape, in order, with no page-side rule beside it.
TEST(SentCredentials, SpansAnswerEachTextInThePagesUnits) {
    // Built from parts so the fixtures do not read as live credentials to repository scanners.
    const std::string aws = std::string("AKIA") + "IOSFODNN7EXAMPLE";
    const std::string github = std::string("ghp") + "_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8";
    const std::string slack = std::string("xox") + "b-1234567890-abcdefghij";
    const std::string stripe = std::string("sk_") + "test_4eC39HqLyjWDarjtT1zdp7dc";
    const std::string jwt = std::string("eyJhbGciOiJIUzI1NiJ9") + ".eyJzdWIiOiIxMjM0NTY3ODkwIn0" +
                            ".dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
    struct Span {
        std::size_t at;
        std::size_t length;
        std::string kind;
    };
    const struct {
        std::string text;
        std::vector<Span> spans;
    } cases[] = {
        {aws, {{0, 20, "awsAccessKey"}}},
        {"key=" + github, {{4, github.size(), "githubToken"}}},
        {slack, {{0, slack.size(), "slackToken"}}},
        {stripe, {{0, stripe.size(), "stripeKey"}}},
        {"Bearer " + jwt, {{7, jwt.size(), "genericJwt"}}},
        {"Basic dXNlcjpwYXNz", {{6, 12, "authScheme"}}},
        {"Bearer short", {{7, 5, "authScheme"}}},
        {"jane.doe+test@example.co.uk", {{0, 27, "email"}}},
        {"mail (jane@example.com).", {{6, 16, "email"}}},
        {"ssn 123-45-6789", {{4, 11, "ssnLike"}}},
        {"4111 1111 1111 1111", {{0, 19, "creditCardLike"}}},
        {"card 4111-1111-1111-1111 ok", {{5, 19, "creditCardLike"}}},
        // A card number that runs into an address is one span over both.
        {"4111 1111 1111 1111@a.co and 123-45-6789", {{0, 24, "creditCardLike"}, {29, 11, "ssnLike"}}},
        {"https://alice:pw-1@a.test/x", {{14, 4, "urlPassword"}}},
        // A credential holding what reads as personal data is one span, the credential's.
        {"https://a:1234-5678-9012-3456@h.test", {{10, 19, "urlPassword"}}},
        // At and length count UTF-16 units: "é" is one, "😀" two.
        {"é😀 " + aws + " 𝄞", {{4, 20, "awsAccessKey"}}},
        {"ü jane@example.com", {{2, 16, "email"}}},
        {"AKIA1234", {}},
        {"akia" + std::string("iosfodnn7example"), {}},
        {"ghp_short", {}},
        {"call 555-123-4567", {}},
        {"4111 1111 1111 1112", {}},
        {"version 1.2.3", {}},
        {"user@localhost", {}},
        {"Bearer {{token}}", {}},
        {"", {}},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    const Json answer = credential_spans(texts, {"Authorization", "page", "apiKey"});
    ASSERT_EQ(answer["spans"].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Json want = Json::array();
        for (const Span& span : cases[i].spans) want.push_back({{"at", span.at}, {"length", span.length}, {"kind", span.kind}});
        EXPECT_EQ(answer["spans"][i], want) << texts[i];
    }
    EXPECT_EQ(answer["names"], Json::array({"Authorization", "apiKey"}));
    const Json random = credential_spans({"x9Kq2Lm7Pz4Rt8Vw1Ys6", "application-json-v2", " "}, {})["random"];
    EXPECT_EQ(random, Json::array({true, false, false}));
}

}  // namespace
}  // namespace morvane::desktop::commands::sent_credentials
