/*
 * Checks AWS Signature Version 4 signing against a published example, against a second signer run
 * under Node, and on requests it has to refuse. Requests are built from a URL, signed in place
 * with a SigningPlan and a time passed in, so results do not depend on the clock, and then
 * compared through their headers and URL. For the comparison, the unsigned inputs go to the peer
 * script as one JSON array and its answers come back in the same order. A set return value from
 * sign_request_at means failure, so success is asserted with ASSERT_FALSE.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <morvane/engine/auth/aws/sigv4.hpp>

#include "support/peers.hpp"

using namespace morvane;
using namespace morvane::engine;
using engine::auth::aws::SigningPlan;
using engine::auth::aws::SystemTime;
using engine::testing::ScratchDir;

namespace {

// The expected signature of the vanilla test depends on this exact second.
constexpr std::int64_t vanilla_time = 1440938160;  // 2015-08-30T12:36:00Z

SystemTime at(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// The comparison test repeats this key pair and region as literals in the peer's input, so a
// change here must be made there too or the signatures stop matching.
SigningPlan example_plan(std::string service = "service", std::optional<std::string> token = std::nullopt) {
    return SigningPlan{{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)}, "us-east-1",
                       std::move(service)};
}

// Sets just the name and URL; the other members keep their schema defaults. The refusal messages
// below quote the name 'probe'.
schema::Request get(std::string url) {
    schema::Request request;
    request.name = "probe";
    request.url = std::move(url);
    return request;
}

// Takes the request by value because signing rewrites it and the callers pass const cases. A
// request that gets signed yields the word "signed", so a refusal that does not happen shows up as
// a text mismatch.
std::string refusal(schema::Request request, const SigningPlan& plan = example_plan()) {
    auto failed = auth::aws::sign_request_at(request, plan, at(vanilla_time));
    return failed ? failed->display() : "signed";
}

TEST(AwsSigV4, ThePublishedGetVanillaExampleSignsAlike) {
    schema::Request request = get("https://example.amazonaws.com/");
    ASSERT_FALSE(auth::aws::sign_request_at(request, example_plan(), at(vanilla_time)));
    // Compares the whole map, so an extra header fails too: this service gets no
    // x-amz-content-sha256. The host is among the signed headers but is not added to the request.
    EXPECT_EQ(request.headers, (schema::TextMap{
        {"Authorization", "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          "SignedHeaders=host;x-amz-date, "
                          "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"x-amz-date", "20150830T123600Z"}}));
    EXPECT_EQ(request.url, "https://example.amazonaws.com/");
}

// Each case is signed by us and by the npm signer from the same inputs, and must agree byte
// for byte; `sent` is the URL that goes out.
TEST(AwsSigV4, SignaturesAgreeWithAnIndependentSigner) {
    struct Case {
        std::string what;
        schema::Request request;
        std::string service = "service";
        std::optional<std::string> token;
        std::int64_t time = vanilla_time;
        std::string sent;
    };
    // Lets a case change its request in place, so one with headers, a query map or a body still
    // fits into the initializer list.
    auto with = [](std::string url, auto adjust) {
        schema::Request request = get(std::move(url));
        adjust(request);
        return request;
    };
    auto none = [](schema::Request&) {};
    // Positions count: the checks at the end of the test address the empty payload as 13 and the
    // time before 1970 as 14, so new cases belong after those two. Cases that differ just in
    // service, such as /a//b// for s3 and execute-api, send the same URL, and a difference in how
    // the path is signed shows in the Authorization header. In /a/..//b the ".." removes "a" and
    // leaves //b.
    const std::vector<Case> cases = {
        {"query in canonical order", get("https://h.example/?b=2&a=1&a=0"), "service", {}, vanilla_time,
         "https://h.example/?a=0&a=1&b=2"},
        {"plus and a bare name", get("https://h.example/?q=a+b&flag"), "service", {}, vanilla_time,
         "https://h.example/?flag=&q=a%20b"},
        {"slash in a value", get("https://h.example/p?path=a/b"), "service", {}, vanilla_time,
         "https://h.example/p?path=a%2Fb"},
        {"query map merged", with("https://h.example/x?z=1", [](auto& r) { r.query = {{"a b", "c&d"}}; }), "service",
         {}, vanilla_time, "https://h.example/x?a%20b=c%26d&z=1"},
        {"space in the path, execute-api", get("https://h.example/my stage/item"), "execute-api", {}, vanilla_time,
         "https://h.example/my%20stage/item"},
        {"space in the path, S3", get("https://h.example/my bucket/key"), "S3", {}, vanilla_time,
         "https://h.example/my%20bucket/key"},
        {"fragment dropped", get("https://h.example/a#frag"), "service", {}, vanilla_time, "https://h.example/a"},
        {"port 80 and an upper-case host", get("http://H.Example:80/a"), "service", {}, vanilla_time,
         "http://h.example/a"},
        {"port 8080", get("http://h.example:8080/a"), "service", {}, vanilla_time, "http://h.example:8080/a"},
        {"header white space",
         with("https://h.example/", [](auto& r) { r.headers = {{"X-Spaced", "  a   b  c "}, {"Content-Type", "text/plain"}}; }),
         "service", {}, vanilla_time, "https://h.example/"},
        {"unsigned headers",
         with("https://h.example/", [](auto& r) { r.headers = {{"User-Agent", "probe/1"}, {"content-length", "0"}}; }),
         "service", {}, vanilla_time, "https://h.example/"},
        {"session token", get("https://h.example/"), "service", "the-session-token", vanilla_time,
         "https://h.example/"},
        {"s3 hashes the text body",
         with("https://h.example/o", [](auto& r) {
             r.method = schema::HttpMethod::Put;
             r.body = schema::Body{};
             r.body->content = "hello body";
         }),
         "s3", {}, vanilla_time, "https://h.example/o"},
        {"empty payload", with("https://h.example/", none), "s3", {}, vanilla_time, "https://h.example/"},
        {"a time before 1970", get("https://h.example/"), "service", {}, -86400, "https://h.example/"},
        {"no path, with a port", get("http://h.example:8080"), "service", {}, vanilla_time, "http://h.example:8080/"},
        {"no path, with a query", get("https://h.example?b=1"), "service", {}, vanilla_time, "https://h.example/?b=1"},
        {"an empty first segment, S3", get("https://h.example/a/..//b"), "s3", {}, vanilla_time, "https://h.example//b"},
        {"empty segments kept by S3", get("https://h.example/a//b//"), "s3", {}, vanilla_time,
         "https://h.example/a//b//"},
        {"empty segments signed as one slash", get("https://h.example/a//b//"), "execute-api", {}, vanilla_time,
         "https://h.example/a//b//"},
        {"an empty first segment", get("https://h.example/a/..//b"), "service", {}, vanilla_time,
         "https://h.example//b"},
        {"only slashes", get("https://h.example///"), "service", {}, vanilla_time, "https://h.example///"},
    };

    ScratchDir dir;
    nlohmann::json described = nlohmann::json::array();
    std::vector<schema::Request> ours;
    for (const Case& c : cases) {
        const schema::Request& r = c.request;
        // Describes the request as it is before signing. A method other than PUT is written as
        // GET, so a case with another method needs more than this choice. The peer gets -86400
        // clamped to 0, while the engine gets the negative time itself and must arrive at the same
        // 19700101T000000Z.
        described.push_back({{"method", r.method == schema::HttpMethod::Put ? "PUT" : "GET"},
                             {"url", r.url},
                             {"query", r.query},
                             {"headers", r.headers},
                             {"body", r.body ? r.body->content : ""},
                             {"region", "us-east-1"},
                             {"service", c.service},
                             {"accessKeyId", "AKIDEXAMPLE"},
                             {"secretAccessKey", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                             {"time", std::max<std::int64_t>(c.time, 0)}});
        if (c.token) described.back()["sessionToken"] = *c.token;
        schema::Request signed_request = r;
        auto failed = auth::aws::sign_request_at(signed_request, example_plan(c.service, c.token), at(c.time));
        // Ends the test at the first refusal, so `ours` holds one entry per case and shares its
        // index with `cases` and the peer's reply.
        ASSERT_FALSE(failed) << c.what << ": " << failed->display();
        ours.push_back(std::move(signed_request));
    }
    engine::testing::write_text(dir.file("in.json"), described.dump());
    // The script is looked up under the source tree, or under the working directory when the
    // variable is unset; a std::string must not be built from a null pointer.
    const char* source = std::getenv("MORVANE_SOURCE_DIR");
    ASSERT_TRUE(engine::testing::run_command("node " + std::string(source ? source : ".") +
                                             "/tests/peers/sigv4-sign.mjs " + dir.file("in.json") + " " +
                                             dir.file("out.json")));
    const auto reference = nlohmann::json::parse(engine::testing::read_text(dir.file("out.json")));
    ASSERT_EQ(reference.size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const schema::Request& r = ours[i];
        EXPECT_EQ(r.headers.at("Authorization"), reference[i]["authorization"].get<std::string>()) << c.what;
        EXPECT_EQ(r.headers.at("x-amz-date"), reference[i]["x-amz-date"].get<std::string>()) << c.what;
        // These two headers depend on the case. Where the peer reports null, ours must be missing
        // as well; where it reports a value, a missing header is compared as an empty string,
        // which avoids dereferencing the end iterator.
        for (const char* added : {"x-amz-content-sha256", "x-amz-security-token"}) {
            const auto found = r.headers.find(added);
            if (reference[i][added].is_null()) {
                EXPECT_EQ(found, r.headers.end()) << c.what << " " << added;
            } else {
                EXPECT_EQ(found == r.headers.end() ? "" : found->second, reference[i][added].get<std::string>())
                    << c.what << " " << added;
            }
        }
        EXPECT_EQ(r.url, c.sent) << c.what;
        // The query map's entries now live in the URL, as "a b" next to z=1 does in the merged
        // case, so none may remain here.
        EXPECT_TRUE(r.query.empty()) << c.what;
        // Signing leaves the caller's headers as they were: "  a   b  c " keeps its spaces in the
        // request, although the signature is computed over collapsed white space.
        for (const auto& [name, value] : c.request.headers) EXPECT_EQ(r.headers.at(name), value) << c.what;
    }
    EXPECT_EQ(ours[13].headers.at("x-amz-content-sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ours[14].headers.at("x-amz-date"), "19700101T000000Z");
}

TEST(AwsSigV4, RequestsThatCannotBeSignedAreRefused) {
    auto with_protocol = [](schema::Protocol protocol) {
        schema::Request request = get("https://h.example/");
        request.protocol = protocol;
        return request;
    };
    schema::Request multipart = get("https://h.example/");
    multipart.body = schema::Body{};
    multipart.body->kind = schema::BodyKind::Multipart;
    schema::Request missing_file = get("https://h.example/");
    missing_file.body = schema::Body{};
    missing_file.body->kind = schema::BodyKind::File;
    missing_file.body->filePath = "/nonexistent/body.bin";
    const std::string refused_tail =
        ". A gRPC or WebSocket call cannot carry a SigV4 signature computed here — use a different auth provider for it";

    const std::vector<std::pair<schema::Request, std::string>> cases = {
        {with_protocol(schema::Protocol::Grpc), "auth failed: AWS SigV4 signs HTTP requests; request 'probe' is Grpc" + refused_tail},
        {with_protocol(schema::Protocol::Websocket),
         "auth failed: AWS SigV4 signs HTTP requests; request 'probe' is Websocket" + refused_tail},
        {with_protocol(schema::Protocol::Mcp), "auth failed: AWS SigV4 signs HTTP requests; request 'probe' is Mcp" + refused_tail},
        {multipart,
         "auth failed: AWS SigV4 cannot sign the multipart body of request 'probe': the multipart boundary is chosen by "
         "the HTTP client after signing, so the payload hash would not match what is sent. Use a text or file body"},
        {get("not a url"), "auth failed: AWS SigV4: request URL \"not a url\" is not valid: "},
        {get("mailto:someone@h.example"), "auth failed: AWS SigV4: request URL \"mailto:someone@h.example\" has no host to sign"},
        {missing_file, "body failed: AWS SigV4: reading body file /nonexistent/body.bin: "},
    };
    for (const auto& [request, expected] : cases) {
        const std::string got = refusal(request);
        // Compares a prefix, because some expectations end in ": " and leave the reason after it
        // open. A message shorter than expected still fails, since substr then returns all of it.
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    }
}

TEST(AwsSigV4, UriEncodingKeepsOnlyTheUnreservedCharacters) {
    // With true the slash is encoded too; with false it stays, as a path needs. The é is two bytes
    // in UTF-8 and so becomes two escapes, %C3%A9.
    EXPECT_EQ(auth::aws::uri_encode("Az09-._~ /é:", true), "Az09-._~%20%2F%C3%A9%3A");
    EXPECT_EQ(auth::aws::uri_encode("/a b/", false), "/a%20b/");
}

}  // namespace
