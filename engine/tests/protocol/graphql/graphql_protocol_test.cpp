/*
 * Tests GraphQL calls in two stages. The first tests call to_http_request alone and compare the
 * plain HTTP request it produces, or its error. The fixture tests then send calls through a real
 * Engine to a Node peer process, and check the answer that comes back.
 */
#include <gtest/gtest.h>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/protocol/graphql/graphql_protocol.hpp>

#include "support/engine_doubles.hpp"
#include "support/peers.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
namespace engine_testing = morvane::engine::testing;

namespace {

// The GET method and the text body are there to be overwritten: the conversion must put a POST and
// a JSON body in their place.
schema::Request graphql_request(std::string query, std::optional<std::string> variables = std::nullopt,
                                std::optional<std::string> operation = std::nullopt) {
    schema::Request request;
    request.name = "gql";
    request.protocol = schema::Protocol::Graphql;
    request.method = schema::HttpMethod::Get;
    request.body = schema::Body::text("text/plain", "replaced");
    request.graphql = schema::GraphqlCall{std::move(query), std::move(variables), std::move(operation)};
    return request;
}

}  // namespace

TEST(GraphqlToHttpRequest, WritesQueryVariablesAndOperationNameCompactly) {
    struct Case {
        std::optional<std::string> variables;
        std::optional<std::string> operation;
        const char* body;
    };
    // Blank variables become an empty object, and an empty operation name is left out like a
    // missing one. Other variables are written compactly with their key order kept, so `z` stays
    // before `a`. Any valid JSON is let through, even null or an array.
    const Case cases[] = {
        {std::nullopt, std::nullopt, R"({"query":"{a}","variables":{}})"},
        {"  \n", "", R"({"query":"{a}","variables":{}})"},
        {R"({ "z": 1, "a": [true, null] })", "Op", R"({"query":"{a}","variables":{"z":1,"a":[true,null]},"operationName":"Op"})"},
        {"null", std::nullopt, R"({"query":"{a}","variables":null})"},
        {"[1,2]", std::nullopt, R"({"query":"{a}","variables":[1,2]})"},
    };
    for (const Case& c : cases) {
        auto converted = protocol::graphql::to_http_request(graphql_request("{a}", c.variables, c.operation));
        ASSERT_TRUE(converted) << converted.error().display();
        EXPECT_EQ(converted->body, schema::Body::text("application/json", c.body));
        EXPECT_EQ(converted->method, schema::HttpMethod::Post);
        EXPECT_EQ(converted->protocol, schema::Protocol::Http);
        // The call details are gone after the conversion, so what remains is an ordinary HTTP
        // request.
        EXPECT_FALSE(converted->graphql);
    }
}

TEST(GraphqlToHttpRequest, RefusesMissingCallAndBadVariables) {
    schema::Request plain;
    EXPECT_EQ(protocol::graphql::to_http_request(plain).error().display(),
              "GraphQL failed: request is missing GraphQL call details");
    // The variables end in the middle of an object. Only the start of the message is compared,
    // because the parser's own detail follows it.
    auto bad = protocol::graphql::to_http_request(graphql_request("{a}", "{\"a\":"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("GraphQL failed: invalid variables JSON: ")) << bad.error().display();
}

class GraphqlPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so a machine without the peer reports
        // skipped tests and not failures.
        if (!peer.running()) GTEST_SKIP() << "the GraphQL peer did not start (run scripts/setup)";
    }

    EngineResult<protocol::EngineResponse> send(schema::Request request, schema::Environment env = {}) {
        // The address is known only once the peer runs, so it is filled in here and the tests
        // leave it out.
        request.url = peer.origin() + "/graphql";
        return engine_testing::run(io, engine.send_with_settings(request, env, {}, {}, {}));
    }

    engine_testing::NodePeer peer{"graphql-server.mjs"};
    // Must stay declared before the engine, which is built from its executor and has to be
    // destroyed first.
    asio::io_context io;
    Engine engine{io.get_executor()};
};

TEST_F(GraphqlPeerTest, AQueryWithVariablesAndAnOperationNameIsAnswered) {
    // With two operations in the document, the name `A` tells the server which one to run. The
    // `{{who}}` inside the variables text is filled from the environment before sending, and `t`
    // stays a number, so the greeting comes twice.
    auto response = send(graphql_request("query A($n: String!, $t: Int) { greet(name: $n, times: $t) } query B { other }",
                                         R"({"n": "{{who}}", "t": 2})", "A"),
                         {"dev", {{"who", "ada"}}});
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"data":{"greet":"hello ada, hello ada"}})");
    ASSERT_TRUE(response->sent_request);
    // The recorded request shows what was really sent: a POST, although the call was built with
    // GET.
    EXPECT_EQ(response->sent_request->method, schema::HttpMethod::Post);
}

TEST_F(GraphqlPeerTest, AnAnonymousQueryWithAnEmptyOperationNameIsAnswered) {
    // An anonymous operation has no name to match, so the empty one must not reach the server.
    auto response = send(graphql_request("{ other }", std::nullopt, ""));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"data":{"other":"other"}})");
}

TEST_F(GraphqlPeerTest, AnErrorAnswerIsAnOrdinaryResponse) {
    // GraphQL reports this failure inside a 200 body, so the engine returns a response and not an
    // error.
    auto response = send(graphql_request("{ broken }"));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->body.find(R"("message":"broken on purpose")"), std::string::npos) << response->body;
}
