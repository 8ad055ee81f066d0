#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include <morvane/engine/auth/google/service_account.hpp>

#include "support/peers.hpp"

using namespace morvane;
using namespace morvane::engine;
using auth::ServiceAccount;
using engine::testing::ScratchDir;

namespace {

std::string peers_dir() {
    const char* source = std::getenv("MORVANE_SOURCE_DIR");
    return std::string(source ? source : ".") + "/tests/peers/";
}

// A key pair made by openssl: PKCS#8 and PKCS#1 forms of the private key, and the public key.
class ServiceAccountTest : public ::testing::Test {
protected:
    ServiceAccountTest() {
        made = engine::testing::run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                            dir.file("key.pem") + " 2>/dev/null && openssl pkey -in " +
                                            dir.file("key.pem") + " -pubout -out " + dir.file("public.pem") +
                                            " && openssl rsa -in " + dir.file("key.pem") + " -traditional -out " +
                                            dir.file("pkcs1.pem") + " 2>/dev/null");
        if (made) pkcs8 = engine::testing::read_text(dir.file("key.pem"));
    }

    std::string key_file(const std::string& private_key, nlohmann::ordered_json extra = {}) const {
        nlohmann::ordered_json file = {{"type", "service_account"},
                                       {"project_id", "demo-project"},
                                       {"private_key_id", "k1"},
                                       {"private_key", private_key},
                                       {"client_email", "signer@demo-project.iam.gserviceaccount.com"},
                                       {"token_uri", "https://oauth2.googleapis.com/token"}};
        for (auto& [name, value] : extra.items()) file[name] = value;
        return file.dump();
    }

    // The claims as jose reads them after checking the signature against the public key.
    std::string verified_claims(const std::string& token) const {
        const std::string out = dir.file("claims.json");
        if (!engine::testing::run_command("node " + peers_dir() + "verify-jwt.mjs '" + token + "' " +
                                          dir.file("public.pem") + " > " + out)) {
            return "not verified";
        }
        return engine::testing::read_text(out);
    }

    ScratchDir dir;
    bool made = false;
    std::string pkcs8;
};

std::string decoded_segment(std::string_view token, std::size_t index) {
    std::string_view rest = token;
    for (std::size_t i = 0; i < index; ++i) rest = rest.substr(rest.find('.') + 1);
    std::string segment(rest.substr(0, rest.find('.')));
    for (char& c : segment) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (segment.size() % 4 != 0) segment += '=';
    auto bytes = auth::google::pem_to_der(segment);
    return bytes ? bytes.value() : "";
}

TEST_F(ServiceAccountTest, CustomTokensVerifyWithThePublicKeyAndKeepTheirClaimOrder) {
    ASSERT_TRUE(made);
    auto account = ServiceAccount::parse(key_file(pkcs8));
    ASSERT_TRUE(account) << account.error().display();
    for (const std::optional<std::string_view> tenant : {std::optional<std::string_view>(), std::optional<std::string_view>("t-1")}) {
        auto token = account->custom_token("u1", tenant);
        ASSERT_TRUE(token) << token.error().display();
        EXPECT_EQ(decoded_segment(*token, 0), R"({"alg":"RS256","typ":"JWT"})");
        const auto claims = nlohmann::ordered_json::parse(verified_claims(*token));
        std::vector<std::string> names;
        for (const auto& [name, value] : claims.items()) names.push_back(name);
        std::vector<std::string> expected{"iss", "sub", "aud", "iat", "exp", "uid"};
        if (tenant) expected.push_back("tenant_id");
        EXPECT_EQ(names, expected);
        EXPECT_EQ(claims["iss"], "signer@demo-project.iam.gserviceaccount.com");
        EXPECT_EQ(claims["sub"], claims["iss"]);
        EXPECT_EQ(claims["aud"], std::string(auth::google::custom_token_audience));
        EXPECT_EQ(claims["exp"].get<std::uint64_t>() - claims["iat"].get<std::uint64_t>(), 3600u);
        EXPECT_EQ(claims["uid"], "u1");
        if (tenant) {
            EXPECT_EQ(claims["tenant_id"], "t-1");
        }
    }
}

TEST_F(ServiceAccountTest, PemBodiesDecodeWhateverTheirLineEnds) {
    ASSERT_TRUE(made);
    const auto plain = auth::google::pem_to_der(pkcs8);
    ASSERT_TRUE(plain);
    std::string crlf, indented;
    for (char c : pkcs8) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        indented += c == '\n' ? std::string("\n    \n\t  ") : std::string(1, c);
    }
    for (const std::string& variant : {crlf, indented}) {
        const auto der = auth::google::pem_to_der(variant);
        ASSERT_TRUE(der) << der.error().message;
        EXPECT_EQ(der.value(), plain.value());
        auto account = ServiceAccount::parse(key_file(variant));
        ASSERT_TRUE(account);
        EXPECT_TRUE(account->sign_jwt({{"a", 1}}));
    }
}

TEST_F(ServiceAccountTest, KeyFilesAndKeysThatCannotSignAreRefused) {
    ASSERT_TRUE(made);
    const std::string pkcs1 = engine::testing::read_text(dir.file("pkcs1.pem"));
    ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    const std::string unpadded = "-----BEGIN PRIVATE KEY-----\nAAAA AAA\n-----END PRIVATE KEY-----\n";
    nlohmann::ordered_json without_email = nlohmann::ordered_json::parse(key_file(pkcs8));
    without_email.erase("client_email");

    struct Case {
        std::string what;
        std::string key_file;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"no client_email", without_email.dump(),
         "auth failed: service account JSON is invalid (missing field `client_email`) — paste the whole key file"},
        {"empty client_email", key_file(pkcs8, {{"client_email", ""}}),
         "auth failed: service account JSON is missing project_id / client_email / private_key"},
        {"not JSON", "{\"project_id\":", "auth failed: service account JSON is invalid ("},
        {"trailing text", key_file(pkcs8) + " x", "auth failed: service account JSON is invalid ("},
        {"repeated field", R"({"project_id":"a","project_id":"b","client_email":"c","private_key":"d"})",
         "auth failed: service account JSON is invalid (duplicate field `project_id`)"},
        {"number field", R"({"project_id":1,"client_email":"c","private_key":"d"})",
         "auth failed: service account JSON is invalid (field `project_id` is not a string)"},
        {"PKCS#1 key", key_file(pkcs1), "auth failed: service account private_key is not a PKCS#8 RSA key: "},
        {"missing pad", key_file("-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----"),
         "auth failed: service account private_key is not valid PEM: "},
        {"url alphabet", key_file("-----BEGIN PRIVATE KEY-----\nAB-_\n-----END PRIVATE KEY-----"),
         "auth failed: service account private_key is not valid PEM: "},
        {"inner blank", key_file(unpadded), "auth failed: service account private_key is not valid PEM: "},
    };
    for (const Case& c : cases) {
        auto account = ServiceAccount::parse(c.key_file);
        std::string got;
        if (!account) {
            got = account.error().display();
        } else {
            auto token = account->sign_jwt({{"a", 1}});
            got = token ? "signed" : token.error().display();
        }
        EXPECT_EQ(got.substr(0, c.message_start.size()), c.message_start) << c.what << ": " << got;
    }
}

// A key file cut short while being pasted: the message says where, never what the key holds.
TEST_F(ServiceAccountTest, ACutKeyFileNeverQuotesTheKey) {
    ASSERT_TRUE(made);
    std::string body;  // the key's base64, without markers and line ends
    for (std::size_t at = 0; at < pkcs8.size();) {
        const std::size_t end = std::min(pkcs8.find('\n', at), pkcs8.size());
        const std::string line = pkcs8.substr(at, end - at);
        if (!line.starts_with("-----")) body += line;
        at = end + 1;
    }
    const std::string whole = key_file(pkcs8);
    const std::size_t key_at = whole.find("MII");
    ASSERT_NE(key_at, std::string::npos);
    const std::pair<std::string, std::string> cases[] = {
        {"cut early in the key", whole.substr(0, key_at + 100)},
        {"cut late in the key", whole.substr(0, key_at + 1500)},
        {"cut with a broken escape", whole.substr(0, whole.find("\\n", key_at + 300) + 1)},
    };
    for (const auto& [what, text] : cases) {
        auto account = ServiceAccount::parse(text);
        ASSERT_FALSE(account) << what;
        const std::string got = account.error().display();
        EXPECT_EQ(got.rfind("auth failed: service account JSON is invalid (", 0), 0u) << got;
        for (std::size_t i = 0; i + 8 <= body.size(); i += 4) {
            ASSERT_EQ(got.find(body.substr(i, 8)), std::string::npos) << what << " quotes the key: " << got;
        }
    }
}

}  // namespace
