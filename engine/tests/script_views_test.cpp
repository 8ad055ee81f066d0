/*
 * Pins down the JSON text built from requests and responses, and the choice between a request's
 * own scripts and those of its collection. Whole strings are compared, so key order, empty values
 * and left-out fields all count.
 */
#include <gtest/gtest.h>

#include <morvane/engine/script_views.hpp>

using namespace morvane;
using namespace morvane::engine;

TEST(ScriptViews, RequestViewListsMapsInByteOrderAndEmptyBodyTexts) {
    schema::Request request;
    request.name = "list";
    request.protocol = schema::Protocol::Langgraph;
    request.method = schema::HttpMethod::Patch;
    request.url = "http://h/x";
    // Byte order puts capitals before small letters, so X-Up comes first, ahead of a and b.
    request.headers = {{"b", "2"}, {"X-Up", "1"}, {"a", "3"}};
    request.query = {{"q", "a b"}};
    // Set only to show that auth stays out of the view.
    request.auth = schema::AuthRef{};
    EXPECT_EQ(request_json(request),
              R"({"name":"list","protocol":"langgraph","method":"PATCH","url":"http://h/x","query":{"q":"a b"},)"
              R"("headers":{"X-Up":"1","a":"3","b":"2"},"body":"","contentType":""})");
    // With a body present, its text and content type replace the two empty strings at the end of
    // the object.
    request.body = schema::Body::text("application/json", "{}");
    EXPECT_NE(request_json(request).find(R"("body":"{}","contentType":"application/json"})"), std::string::npos);
}

TEST(ScriptViews, ResponseViewHasStatusHeadersBodyAndDuration) {
    protocol::EngineResponse response;
    response.status = 201;
    response.headers = {{"x-b", "1"}, {"content-type", "text/plain"}};
    response.body = "ok";
    response.duration_ms = 12;
    // A redirect is recorded, yet the expected JSON has no trace of it.
    response.redirects.push_back({});
    EXPECT_EQ(response_json(response),
              R"({"status":201,"headers":{"content-type":"text/plain","x-b":"1"},"body":"ok","durationMs":12})");
}

TEST(ScriptViews, EffectiveScriptsPreferTheRequestsOwnEntryEvenWhenBlank) {
    struct Case {
        std::optional<schema::RequestScripts> own;
        std::optional<schema::RequestScripts> collection;
        EffectiveScripts expected;
    };
    // The pre and post scripts are chosen separately. An entry on the request hides the
    // collection's even when blank, and a blank one then counts as no script: a pre of " " gives
    // nullopt, while the unset post falls back to "c-post". A script that isn't blank keeps its
    // outer whitespace, as " own\n" shows.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}},
        {std::nullopt, schema::RequestScripts{"c-pre", "c-post", {}}, {"c-pre", "c-post"}},
        {schema::RequestScripts{" ", std::nullopt, {}}, schema::RequestScripts{"c-pre", "c-post", {}}, {std::nullopt, "c-post"}},
        {schema::RequestScripts{" own\n", "", {}}, schema::RequestScripts{"c-pre", "c-post", {}}, {" own\n", std::nullopt}},
        {schema::RequestScripts{std::nullopt, "own", {}}, std::nullopt, {std::nullopt, "own"}},
        {std::nullopt, schema::RequestScripts{"\t", std::nullopt, {}}, {}},
    };
    for (const auto& c : cases) {
        schema::Request request;
        request.scripts = c.own;
        settings::SendLayers layers;
        layers.scripts = c.collection;
        EXPECT_EQ(effective_scripts(request, layers), c.expected);
    }
}
