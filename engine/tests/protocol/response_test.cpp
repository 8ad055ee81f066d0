/*
 * Pins down the JSON written for the parts of a response, and how a response finds a header and
 * copies the request it was sent with. The JSON is compared as whole strings, so key names, key
 * order and the treatment of absent values are all fixed: any change to them fails here.
 */
#include <gtest/gtest.h>

#include <morvane/engine/protocol/response.hpp>

using namespace morvane::engine::protocol;

// A phase without a value keeps its key with null, so a reader finds the same five keys each time.
TEST(ResponseJson, TimingsWriteAbsentPhasesAsNull) {
    EXPECT_EQ(write_json(ResponseTimings{std::nullopt, std::nullopt, 12, 3, 15}).dump(),
              R"({"dnsMs":null,"connectMs":null,"ttfbMs":12,"transferMs":3,"totalMs":15})");
    EXPECT_EQ(write_json(ResponseTimings{1, 2, 3, 4, 7}).dump(),
              R"({"dnsMs":1,"connectMs":2,"ttfbMs":3,"transferMs":4,"totalMs":7})");
}

// Here, unlike in the timings, absent parts lose their key: an empty list of dropped headers and
// an unset note are not written at all.
TEST(ResponseJson, RedirectHopLeavesOutAnEmptyDroppedList) {
    RedirectHop same{302, "http://a/x", false, {}, true, std::nullopt};
    EXPECT_EQ(write_json(same).dump(), R"({"status":302,"location":"http://a/x","crossOrigin":false,"followed":true})");
    RedirectHop cross{301, "http://b/", true, {"authorization", "cookie"}, true, std::nullopt};
    EXPECT_EQ(write_json(std::vector{same, cross}).dump(),
              R"([{"status":302,"location":"http://a/x","crossOrigin":false,"followed":true},)"
              R"({"status":301,"location":"http://b/","crossOrigin":true,"droppedHeaders":["authorization","cookie"],"followed":true}])");
    EXPECT_EQ(write_json(std::vector<RedirectHop>{}).dump(), "[]");
    RedirectHop refused{302, "file:///etc/passwd", true, {}, false, "not followed"};
    EXPECT_EQ(write_json(refused).dump(),
              R"({"status":302,"location":"file:///etc/passwd","crossOrigin":true,"followed":false,"note":"not followed"})");
}

TEST(ResponseJson, ReauthRecordKeepsEveryKeyInOrder) {
    EXPECT_EQ(write_json(ReauthRecord{"okta", std::nullopt, 401, 5000, std::nullopt, true}).dump(),
              R"({"provider":"okta","sender":null,"triggeredBy":401,"tokenAgeMs":5000,"advertisedRemainingMs":null,"resolved":true})");
    // An advertised time of 0 is a value and stays 0, while an absent one is written as null.
    EXPECT_EQ(write_json(ReauthRecord{"okta", "ci", 403, 1, 0, false}).dump(),
              R"({"provider":"okta","sender":"ci","triggeredBy":403,"tokenAgeMs":1,"advertisedRemainingMs":0,"resolved":false})");
}

TEST(ResponseJson, CookieInfoWritesSessionExpiryAsNull) {
    EXPECT_EQ(write_json(CookieInfo{"example.com", "/", "sid", "v", true, false, std::nullopt}).dump(),
              R"({"domain":"example.com","path":"/","name":"sid","value":"v","secure":true,"httpOnly":false,"expires":null})");
    // Empty strings are written as they are, and a negative expiry is kept as a number. Only an
    // absent expiry, which marks a session cookie, becomes null.
    EXPECT_EQ(write_json(CookieInfo{"", "/a", "n", "", false, true, -5}).dump(),
              R"({"domain":"","path":"/a","name":"n","value":"","secure":false,"httpOnly":true,"expires":-5})");
}

TEST(EngineResponseHeader, ExactNameThenCaseInsensitiveThenTrailers) {
    EngineResponse response;
    response.headers = {{"content-type", "text/plain"}, {"x-a", "1"}};
    // "X-A" matches this trailer exactly, yet the lookup must give "1" from x-a in the headers:
    // both ways of matching run over the headers before the trailers are tried.
    response.trailers = {{"grpc-status", "0"}, {"X-A", "trailer"}};
    // "content-typ" makes sure that a name has to match in full and not just as a prefix.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"content-type", "text/plain"},
        {"Content-Type", "text/plain"},
        {"CONTENT-TYPE", "text/plain"},
        {"X-A", "1"},
        {"grpc-status", "0"},
        {"Grpc-Status", "0"},
        {"content-typ", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(response.header(name), value) << name;
}

// A copy's request is its own: a chain's report cuts the request bodies of the outcomes it keeps.
TEST(EngineResponseSentRequest, CopiesAndComparesAsAnOptionalRequest) {
    EngineResponse original;
    EXPECT_FALSE(original.sent_request);
    // Copying a response that has no request must work and leave the copy without one too.
    EXPECT_EQ(EngineResponse(original).sent_request, original.sent_request);
    morvane::schema::Request request;
    request.url = "http://a/x";
    request.body = morvane::schema::Body{};
    request.body->content = "whole body";
    original.sent_request = request;
    EXPECT_EQ(original.sent_request, request);

    EngineResponse copy = original;
    // Changes the copy deep inside, in the body of its request. If the two shared one request, the
    // original would read "cut" as well.
    copy.sent_request->body->content = "cut";
    EXPECT_EQ(original.sent_request->body->content, "whole body");
    EXPECT_FALSE(copy.sent_request == original.sent_request);
    // Assignment has to replace a request the copy already holds, where the construction above
    // started from nothing.
    copy = original;
    EXPECT_EQ(copy.sent_request, original.sent_request);
    copy.sent_request.reset();
    // A response without a request equals neither one that has it nor a bare request.
    EXPECT_FALSE(copy.sent_request == original.sent_request);
    EXPECT_FALSE(copy.sent_request == request);
}
