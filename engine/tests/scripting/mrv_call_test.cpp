#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <morvane/engine/scripting/mrv_call.hpp>
#include "scripting/script_support.hpp"

using namespace morvane;
using namespace morvane::engine::scripting;
using morvane::engine::testing::ScriptFixture;
using schema::Json;

namespace {

struct Case {
    std::string op;
    std::string args;
    std::string answer;  // compact JSON
};

}  // namespace

TEST(MrvCall, OperationsAnswerValueOrError) {
    const std::string hmac_hex = "5031fe3d989c6d1537a013fa6e739da23463fdaec3b70137d828e36ace221bd0";  // openssl dgst -sha256 -hmac key of "data"
    const std::vector<Case> cases = {
        {"hmac", R"({"algorithm":"SHA256","key":"key","data":"data"})", R"({"value":")" + hmac_hex + R"("})"},
        {"hmac", R"({"key":"key","data":"data"})", R"({"value":")" + hmac_hex + R"("})"},
        // Each digest's context is kept: an empty key after a given one must not reuse it.
        {"hmac", R"({"key":"","data":"data"})", R"({"value":"e528c4d99e6177f5841f712a143b90843299a4aa181a06501422d9ca862bd2a5"})"},
        {"hmac", R"({"algorithm":"md5","key":"k"})", R"j({"error":"mrv.hmac: unsupported algorithm \"md5\" (sha256, sha384, sha512)"})j"},
        {"hmac", R"({"key":"key","data":"data","encoding":"HEX"})", R"j({"error":"unsupported encoding \"HEX\" (hex, base64, base64url)"})j"},
        {"hmac", R"({"key":"key","data":"data","encoding":5})", R"({"value":")" + hmac_hex + R"("})"},
        {"hmac", R"({"key":{"hex":"zz"}})", R"({"error":"key: not valid hex"})"},
        {"hmac", R"({"key":{"base64":"!!"}})", R"({"error":"key: not valid base64"})"},
        {"hmac", R"({"data":{"hex":5}})", "{\"error\":\"data: expected a string, {hex: \u2026} or {base64: \u2026}\"}"},
        {"sha256", R"({"data":42})", R"({"value":"73475cb40a568e8da8a045ced110137e159f890ac4da883b6b17dc651b3a8049"})"},
        {"sha256", R"({"data":null})", R"({"value":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})"},
        {"sha256", R"({"data":{}})", "{\"error\":\"data: expected a string, {hex: \u2026} or {base64: \u2026}\"}"},
        {"sha256", R"({"data":"abc","encoding":"base64url"})", R"({"value":"ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"})"},
        {"base64.encode", R"({"data":{"hex":"ff00"}})", R"({"value":"/wA="})"},
        {"base64url.encode", R"({"data":{"hex":" 0A0b "}})", R"({"value":"Cgs"})"},
        {"base64url.encode", R"({"data":{"hex":"ff00"}})", R"({"value":"_wA"})"},
        {"base64.decode", R"({"data":"aGk"})", R"({"value":"hi"})"},
        {"base64.decode", R"({"data":"aGk="})", R"({"value":"hi"})"},
        {"base64.decode", R"({"data":"aG=k"})", R"({"error":"mrv.base64.decode: not valid base64"})"},
        {"base64.decode", R"({"data":"aGl"})", R"({"error":"mrv.base64.decode: not valid base64"})"},
        {"base64.decode", R"({"data":"_wA"})", R"({"error":"mrv.base64.decode: the decoded bytes are not UTF-8 text"})"},
        {"base64.decode", R"({"data":7})", R"({"value":""})"},
        {"base64url.decode", R"({"data":"+/8="})", R"({"error":"mrv.base64url.decode: the decoded bytes are not UTF-8 text"})"},
        {"jwt.decode", R"({"token":"x.eyJhIjoxfQ"})", R"({"value":{"a":1}})"},
        {"jwt.decode", R"({"token":" x.eyJhIjoxfQ==.sig.more "})", R"({"value":{"a":1}})"},
        {"jwt.decode", R"({"token":"nodots"})", R"j({"error":"mrv.jwt.decode: not a JWT (expected three dot-separated segments)"})j"},
        {"jwt.decode", R"({"token":"a..c"})", R"j({"error":"mrv.jwt.decode: not a JWT (expected three dot-separated segments)"})j"},
        {"jwt.decode", R"({"token":"a.!!.c"})", R"({"error":"mrv.jwt.decode: payload is not base64url"})"},
        {"jwt.sign", R"({"payload":5,"key":"k"})", R"({"error":"mrv.jwt.sign: the payload must be an object"})"},
        {"jwt.sign", R"({})", R"({"error":"mrv.jwt.sign: a shared-secret algorithm needs a key"})"},
        {"jwt.sign", R"({"key":{"hex":""}})", R"({"error":"mrv.jwt.sign: a shared-secret algorithm needs a key"})"},
        {"jwt.sign", R"({"key":"k","options":{"alg":"es256"}})", R"j({"error":"mrv.jwt.sign: unsupported alg \"ES256\" (HS256, HS384, HS512, RS256)"})j"},
        {"jwt.sign", R"({"key":{"hex":"00"},"options":{"alg":"RS256"}})", R"({"error":"mrv.jwt.sign: RS256 needs a PKCS#8 PEM private key as a string"})"},
        {"jwt.sign", R"({"key":"-----BEGIN-----\n!!\n","options":{"alg":"rs256"}})", R"({"error":"mrv.jwt.sign: the key is not valid PEM"})"},
        {"jwt.sign", R"({"key":"-----BEGIN PRIVATE KEY-----\nMC4=\n","options":{"algorithm":"RS256"}})", R"j({"error":"mrv.jwt.sign: unknown option \"algorithm\" (alg, expiresIn, header)"})j"},
        {"jwt.sign", R"({"key":"k","options":{"alg":"HS256","expiresin":60}})", R"j({"error":"mrv.jwt.sign: unknown option \"expiresin\" (alg, expiresIn, header)"})j"},
        {"jwt.sign", R"({"key":"\n-----BEGIN PRIVATE KEY-----\nMC4=\n"})", R"j({"error":"mrv.jwt.sign: HS256 needs a shared secret, not a PEM key (RS256 signs with a private key)"})j"},
        {"jwt.sign", R"({"key":{"base64":"LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0="},"options":{"alg":"hs512"}})", R"j({"error":"mrv.jwt.sign: HS512 needs a shared secret, not a PEM key (RS256 signs with a private key)"})j"},
        {"nope", "{}", R"({"error":"mrv: unknown function \"nope\""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(mrv_call(c.op, c.args), c.answer) << c.op << " " << c.args;
    EXPECT_THAT(mrv_call("hmac", "{oops"), ::testing::StartsWith(R"({"error":"bad arguments: )"));
    EXPECT_THAT(mrv_call("jwt.decode", R"({"token":"a.bm90IGpzb24"})"),
                ::testing::StartsWith(R"({"error":"mrv.jwt.decode: payload is not JSON: )"));
}

// The library reads its arguments from the script's values rather than through JSON text; it
// must answer as __mrv_call does for every kind of value, errors included.
TEST(MrvLibrary, AnswersAsTheJsonCallDoes) {
    ScriptFixture f;
    auto hook = f.hook(R"js(
        const viaJson = (op, args) => {
          const answer = JSON.parse(__mrv_call(op, JSON.stringify(args)));
          return answer.error !== undefined ? "error: " + answer.error : answer.value;
        };
        const direct = (op, args) => { try { return __mrv_op(op, args); } catch (e) { return "error: " + e.message; } };
        const cases = [
          ["sha256", { data: "abc" }], ["sha256", { data: 42 }], ["sha256", { data: null }], ["sha256", {}],
          ["sha256", { data: { hex: "ff00" } }], ["sha256", { data: [1, "a"] }], ["sha256", { data: new Date(0) }],
          ["sha256", { data: "\ud800" }], ["sha256", { data: "\u00e9\u20ac\ud83d\ude00", encoding: "base64" }],
          ["hmac", { algorithm: "sha512", key: { base64: "a2V5" }, data: "d", encoding: undefined }],
          ["hmac", { algorithm: "md5" }], ["base64.decode", { data: "_wA" }], ["jwt.decode", { token: "x.eyJhIjpbMSx7fV19.s" }],
          ["nope", {}],
        ];
        const differ = cases.filter(([op, args]) => JSON.stringify(direct(op, args)) !== JSON.stringify(viaJson(op, args)));
        let thrown = "none";
        try { mrv.hmac("md5", "k", "d"); } catch (e) { thrown = String(e); }
        return { differ: JSON.stringify(differ), thrown, decoded: mrv.jwt.decode("x.eyJhIjpbMSx7fV19.s").a[1] !== undefined };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_EQ(hook->variables.at("differ"), "[]");
    EXPECT_EQ(hook->variables.at("thrown"), R"(Error: mrv.hmac: unsupported algorithm "md5" (sha256, sha384, sha512))");
    EXPECT_EQ(hook->variables.at("decoded"), "true");
}

TEST(MrvCall, RsaKeysMustBePkcs8) {
    for (const std::string key : {"", "-----BEGIN RSA PRIVATE KEY-----\nMAA=\n-----END RSA PRIVATE KEY-----\n"}) {
        const Json answer = Json::parse(mrv_call("jwt.sign", Json({{"key", key}, {"options", {{"alg", "RS256"}}}}).dump()));
        EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith("mrv.jwt.sign: not a PKCS#8 RSA key: "));
    }
}

namespace {

// A PKCS#8 PEM RSA key with a modulus of `bits` bits. Its numbers are random, not a key pair:
// what is checked is refused before any signing.
std::string rsa_key_of_bits(int bits) {
    const auto random = [](int of_bits) {
        BIGNUM* number = BN_new();
        BN_rand(number, of_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
        return number;
    };
    BIGNUM* numbers[] = {random(bits), BN_new(), random(bits - 1), random(bits / 2), random(bits / 2),
                         random(bits / 2), random(bits / 2), random(bits / 2)};
    BN_set_word(numbers[1], 65537);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(build, names[i], numbers[i]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long length = BIO_get_mem_data(out, &text);
    std::string pem(text, std::size_t(length));
    BIO_free(out);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* number : numbers) BN_free(number);
    return pem;
}

}  // namespace

TEST(MrvCall, AnRsaKeyTooLongToSignWithInTimeIsRefused) {
    const std::string key = rsa_key_of_bits(16400);
    ASSERT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----")) << key;
    const Json answer = Json::parse(mrv_call("jwt.sign", Json({{"key", key}, {"options", {{"alg", "RS256"}}}}).dump()));
    EXPECT_EQ(answer, Json({{"error", "mrv.jwt.sign: the RSA key has 16400 bits, more than the 16384 this signs with"}}));
}

TEST(MrvCall, HexMaterialRefusesOddLengthAndOtherCharacters) {
    for (const std::string hex : {"abc", "zz", "0\u00e9"}) EXPECT_FALSE(decode_hex(hex)) << hex;
    EXPECT_EQ(decode_hex(" 0A0b "), std::string("\x0a\x0b"));
}

TEST(MrvJwt, SignedClaimsAndHeaderKeepTheirOrder) {
    ScriptFixture f;
    auto hook = f.hook(R"js(
        const token = mrv.jwt.sign({ sub: "u" }, "secret", { expiresIn: 60 });
        const [h, p] = token.split(".");
        const header = mrv.base64url.decode(h);
        const claims = mrv.jwt.decode(token);
        const frac = mrv.jwt.decode(mrv.jwt.sign({ iat: 5 }, "k", { expiresIn: 1.5, header: { typ: "at+jwt", alg: "x" } }));
        const own = JSON.parse(mrv.base64url.decode(mrv.jwt.sign({}, "k", { header: { typ: "at+jwt", alg: "x" } }).split(".")[0]));
        return { header, keys: Object.keys(claims).join(","), lifetime: claims.exp - claims.iat,
                 frac: JSON.stringify(frac), own: JSON.stringify(own) };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_EQ(hook->variables.at("header"), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(hook->variables.at("keys"), "sub,iat,exp");
    EXPECT_EQ(hook->variables.at("lifetime"), "60");
    EXPECT_EQ(hook->variables.at("frac"), R"({"iat":5})");
    EXPECT_EQ(hook->variables.at("own"), R"({"typ":"at+jwt","alg":"HS256"})");
}

TEST(MrvLibrary, ScriptFacingMembersThrowTheirMessages) {
    ScriptFixture f;
    auto hook = f.hook(R"js(
        const caught = (fn) => { try { fn(); return "no error"; } catch (e) { return e.message; } };
        mrv.setVar(5, 6);
        return {
          md5: caught(() => mrv.hmac("md5", "k", "d")),
          same: String(mrv.hmac("SHA256", "k", "d") === mrv.hmac(undefined, "k", "d")),
          direct: JSON.parse(__mrv_call("nope", "{}")).error,
        };
    )js");
    ASSERT_TRUE(hook) << hook.error().display();
    EXPECT_EQ(hook->variables.at("md5"), R"(mrv.hmac: unsupported algorithm "md5" (sha256, sha384, sha512))");
    EXPECT_EQ(hook->variables.at("same"), "true");
    EXPECT_EQ(hook->variables.at("direct"), R"(mrv: unknown function "nope")");
    EXPECT_EQ(hook->variables.at("5"), "6");
}
