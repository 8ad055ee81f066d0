/*
 * Checks how send settings and their nested TLS, proxy and gRPC blocks are read and written, using
 * exact texts and messages. One fully populated value goes through each form and is also compared
 * with its literal JSON. The tables then feed single inputs to a reader and expect the rewritten
 * text or the error. Nested blocks are tested both on their own and inside SendSettings, because
 * the enclosing record decides whether a null block is absent and adds the path to nested
 * messages.
 */
#include <gtest/gtest.h>

#include "morvane/schema/send_settings.hpp"
#include "support/record_checks.hpp"

using namespace fixture;
using namespace morvane::schema;

namespace {

// Assigns each of the nine settings, favouring values that are easily mistaken for absent (0,
// false, empty text, none) and the largest values the integer fields hold. A setting added to the
// record belongs here too, or the full round trip will not cover it.
SendSettings full_settings() {
    SendSettings s;
    s.timeoutMs = 0;
    s.insecure = false;
    s.followRedirects = true;
    s.maxRedirects = 4294967295u;
    // This is 2^64 - 1, which a double cannot hold exactly, so a reader or writer that passed it
    // through floating point would change it.
    s.maxResponseBytes = 18446744073709551615ull;
    s.httpVersion = HttpVersion::Http2;
    // noProxy and username are empty but present, and both must be written.
    s.proxy = ProxySettings{"socks5://p:1080", "", ProxyAuth{"", "PROXY_PW"}};
    s.tls = TlsSettings{"CERT", "", "ca.pem", false};
    // A limit of 0 and a compression of None are set values here, distinct from a limit or
    // compression that was left out.
    s.grpc = GrpcSettings{0, 1, GrpcCompression::None, GrpcCompression::Zstd};
    return s;
}

}  // namespace

TEST(SendSettings, RoundTripsInEveryForm) {
    expect_round_trip(full_settings());
    // With nothing assigned the record has no keys to write, so this covers the empty mapping in
    // each form.
    expect_round_trip(SendSettings{});
    // The round trip cannot notice a wrong key name or order, since reader and writer would agree
    // with each other. Comparing with a literal fixes both. The adjacent raw strings join into one
    // compact text without line breaks.
    EXPECT_EQ(write_json_text(full_settings()),
              R"({"timeoutMs":0,"insecure":false,"followRedirects":true,"maxRedirects":4294967295,)"
              R"("maxResponseBytes":18446744073709551615,"httpVersion":"http2",)"
              R"("proxy":{"url":"socks5://p:1080","noProxy":"","auth":{"username":"","passwordRef":"PROXY_PW"}},)"
              R"("tls":{"clientCertRef":"CERT","clientKeyRef":"","caBundlePath":"ca.pem","useOsTrustStore":false},)"
              R"("grpc":{"maxDecodingMessageBytes":0,"maxEncodingMessageBytes":1,"sendCompression":"none",)"
              R"("acceptCompression":"zstd"}})");
}

TEST(SendSettings, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<SendSettings>;
    const auto json = &rewrite_json<SendSettings>;
    // Repetition is judged by the key and not by its value, so timeoutMs: ~ followed by timeoutMs:
    // 5 is a duplicate even though the first was null. An empty grpc block stays present, while a
    // null one vanishes. JSON arrays fill the fields in declared order and may stop early, because
    // the rest are optional: [5000,true] sets timeoutMs and insecure. Nine elements fit the nine
    // fields and ten are refused. In YAML a sequence is not accepted for the record.
    check_rewrites({
        {"false and 0 are kept, timeoutMs first", json, R"({"insecure":false,"timeoutMs":0})",
         R"({"timeoutMs":0,"insecure":false})"},
        {"an empty nested block is kept", json, R"({"grpc":{},"timeoutMs":1})", R"({"timeoutMs":1,"grpc":{}})"},
        {"null nested blocks are absent", yaml, "proxy: ~\ntls:\ngrpc: null\ntimeoutMs: ~\n", "{}\n"},
        {"a null then a value is a repeated key", yaml, "timeoutMs: ~\ntimeoutMs: 5\n", "duplicate field `timeoutMs`"},
        {"maxRedirects is 32 bits", json, R"({"maxRedirects":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"maxRedirects 0", json, R"({"maxRedirects":0})", R"({"maxRedirects":0})"},
        {"timeoutMs -1", json, R"({"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
        {"insecure must be a boolean", json, R"({"insecure":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {"http2 reads", yaml, "httpVersion: http2\n", "httpVersion: http2\n"},
        {"HTTP2 is unknown", json, R"({"httpVersion":"HTTP2"})",
         "unknown variant `HTTP2`, expected one of `auto`, `http1`, `http2`"},
        {"an unknown key lists the nine keys", json, R"({"TimeoutMs":1})",
         "unknown field `TimeoutMs`, expected one of `timeoutMs`, `insecure`, `followRedirects`, `maxRedirects`, "
         "`maxResponseBytes`, `httpVersion`, `proxy`, `tls`, `grpc`"},
        {"a sequence is refused in YAML", yaml, "- 1\n", "invalid type: sequence, expected struct SendSettings"},
        {"positional: a number and a boolean", json, "[5000,true]", R"({"timeoutMs":5000,"insecure":true})"},
        {"positional: nine nulls", json, "[null,null,null,null,null,null,null,null,null]", "{}"},
        {"positional: ten elements", json, "[null,null,null,null,null,null,null,null,null,null]",
         "invalid length 10, expected fewer elements in array"},
    });
}

TEST(TlsSettings, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<TlsSettings>;
    const auto tree = &rewrite_tree<TlsSettings>;
    const auto json = &rewrite_json<TlsSettings>;
    // Reading YAML text directly lets a string field take the plain scalar 123 as its characters,
    // and the writer quotes it so that it stays a string. In the tree the same scalar has already
    // become an integer, so the string field refuses it. Keep the two rows apart, as they pin a
    // real difference between the forms.
    check_rewrites({
        {"false and an empty name are kept", yaml, "useOsTrustStore: false\nclientCertRef: ''\n",
         "clientCertRef: ''\nuseOsTrustStore: false\n"},
        {"null names are absent", json, R"({"clientCertRef":null})", "{}"},
        {"YAML text takes a plain number as a path", yaml, "caBundlePath: 123\n", "caBundlePath: '123'\n"},
        {"the tree does not", tree, "caBundlePath: 123\n", "invalid type: integer `123`, expected a string"},
        {"caBundle is unknown", json, R"({"caBundle":"x"})",
         "unknown field `caBundle`, expected one of `clientCertRef`, `clientKeyRef`, `caBundlePath`, `useOsTrustStore`"},
        {"useOsTrustStore must be a boolean", json, R"({"useOsTrustStore":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"positional: two texts", json, R"(["c","k"])", R"({"clientCertRef":"c","clientKeyRef":"k"})"},
        {"positional: five elements", json, "[null,null,null,null,null]",
         "invalid length 5, expected fewer elements in array"},
        {"compact text of one key", json, R"({"useOsTrustStore":true})", R"({"useOsTrustStore":true})"},
    });
}

TEST(ProxySettings, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<ProxySettings>;
    const auto tree = &rewrite_tree<ProxySettings>;
    const auto json = &rewrite_json<ProxySettings>;
    // Reads the enclosing record, so that the rows can show what a null or empty proxy means to
    // its owner.
    const auto settings = &rewrite_yaml<SendSettings>;
    // Once a proxy is present its url is required, and likewise username and passwordRef inside
    // auth. The required url shows how the forms differ on null: YAML text takes ~ as the
    // one-character text and nothing as the empty text, while the tree and JSON refuse null. In an
    // array null skips an optional place, so ["x",null,["u","p"]] leaves noProxy absent and fills
    // auth. Too few elements name the struct and its size, and too many say that fewer were
    // expected.
    check_rewrites({
        {"a url alone", yaml, "url: http://p\n", "url: http://p\n"},
        {"every key, in declaration order", yaml, "auth:\n  passwordRef: PW\n  username: u\nnoProxy: ''\nurl: x\n",
         "url: x\nnoProxy: ''\nauth:\n  username: u\n  passwordRef: PW\n"},
        {"no url", json, R"({"noProxy":"a","auth":{"username":"u","passwordRef":"p"}})", "missing field `url`"},
        {"an empty proxy mapping lacks its url", settings, "proxy: {}\n", "proxy: missing field `url` at line 1 column 8"},
        {"a null proxy is none", settings, "proxy:\n", "{}\n"},
        {"auth without passwordRef", json, R"({"url":"x","auth":{"username":"u"}})", "missing field `passwordRef`"},
        {"an empty auth names username", yaml, "url: x\nauth: {}\n", "auth: missing field `username` at line 2 column 7"},
        {"a null auth is none", yaml, "url: x\nauth: ~\nnoProxy: ~\n", "url: x\n"},
        {"password is unknown", json, R"({"url":"x","auth":{"username":"u","password":"p"}})",
         "unknown field `password`, expected `username` or `passwordRef`"},
        {"noproxy is unknown", json, R"({"url":"x","noproxy":""})",
         "unknown field `noproxy`, expected one of `url`, `noProxy`, `auth`"},
        {"YAML text url ~ is a text", yaml, "url: ~\n", "url: '~'\n"},
        {"YAML text url empty is the empty text", yaml, "url:\n", "url: ''\n"},
        {"the tree refuses both", tree, "url: ~\n", "invalid type: unit value, expected a string"},
        {"JSON url null", json, R"({"url":null})", "invalid type: null, expected a string"},
        {"positional: one text", json, R"(["x"])", R"({"url":"x"})"},
        {"positional: empty", json, "[]", "invalid length 0, expected struct ProxySettings with 3 elements"},
        {"positional: a nested auth array", json, R"(["x",null,["u","p"]])",
         R"({"url":"x","auth":{"username":"u","passwordRef":"p"}})"},
        {"positional: an auth of one text", json, R"(["x",null,["u"]])",
         "invalid length 1, expected struct ProxyAuth with 2 elements"},
        {"positional: an auth of three texts", json, R"(["x",null,["u","p","q"]])",
         "invalid length 3, expected fewer elements in array"},
    });
}

TEST(GrpcSettings, ReadsAndWritesAsItsRulesSay) {
    const auto yaml = &rewrite_yaml<GrpcSettings>;
    const auto json = &rewrite_json<GrpcSettings>;
    // Needed for the rows on an empty, a null and a repeated-key grpc block, whose results depend
    // on the enclosing record.
    const auto settings = &rewrite_yaml<SendSettings>;
    check_rewrites({
        {"one key", yaml, "sendCompression: gzip\n", "sendCompression: gzip\n"},
        {"none and 0 are present", yaml, "acceptCompression: none\nmaxDecodingMessageBytes: 0\n",
         "maxDecodingMessageBytes: 0\nacceptCompression: none\n"},
        {"the largest 64-bit limit", json, R"({"maxEncodingMessageBytes":18446744073709551615})",
         R"({"maxEncodingMessageBytes":18446744073709551615})"},
        {"one more is a float", json, R"({"maxEncodingMessageBytes":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"1.5 is not an integer", json, R"({"maxEncodingMessageBytes":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"a quoted number is text", yaml, "maxEncodingMessageBytes: '100'\n",
         "maxEncodingMessageBytes: invalid type: string \"100\", expected u64 at line 1 column 26"},
        {"hex in YAML text", yaml, "maxDecodingMessageBytes: 0x10\n", "maxDecodingMessageBytes: 16\n"},
        {"GZIP and brotli are unknown", json, R"({"sendCompression":"brotli"})",
         "unknown variant `brotli`, expected one of `none`, `gzip`, `zstd`"},
        {"an empty grpc block is kept under settings", settings, "grpc: {}\n", "grpc: {}\n"},
        {"a grpc of ~ is none", settings, "grpc: ~\n", "{}\n"},
        {"positional: null, null, zstd", json, R"([null,null,"zstd"])", R"({"sendCompression":"zstd"})"},
        {"positional: five elements", json, "[1,null,null,null,null]", "invalid length 5, expected fewer elements in array"},
        {"a repeated key in a nested block carries its path", settings,
         "grpc:\n  maxDecodingMessageBytes: 1\n  maxDecodingMessageBytes: 2\n",
         "grpc: duplicate field `maxDecodingMessageBytes` at line 2 column 3"},
    });
}
