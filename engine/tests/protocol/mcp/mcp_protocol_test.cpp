/*
 * Checks the MCP client in two layers. The first tests feed literal text to the functions that
 * pick out a reply, read arguments and tools, and build the HTTP request. The fixture's tests then
 * run whole calls through the engine against a Node peer, which counts the sessions ended and
 * reports the number at /stats. Errors are compared by their displayed text, so a change of
 * wording in the engine shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/protocol/mcp/mcp_protocol.hpp>

#include "support/engine_doubles.hpp"
#include "support/peers.hpp"
#include "support/test_server.hpp"

namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::protocol::mcp;
using morvane::engine::protocol::EngineResponse;
using schema::Json;
namespace engine_testing = morvane::engine::testing;

namespace {

// Wraps a body as a reply with status 200, so that only the content type and the body vary between
// cases. The header name is in lower case, as in the header maps elsewhere.
EngineResponse answer(std::string content_type, std::string body) {
    EngineResponse response;
    response.status = 200;
    response.headers = {{"content-type", std::move(content_type)}};
    response.body = std::move(body);
    return response;
}

}  // namespace

TEST(RpcMessage, FindsTheReplyInJsonBatchesAndEventStreams) {
    struct Case {
        const char* type;
        const char* body;
        const char* expected;  // the reply's result, or the error text
    };
    // The call's id is the number 2, so a reply with the string "2" does not match. An event's
    // data lines are joined before parsing, and a last event without a closing blank line still
    // counts. The content type matches in any case.
    const Case cases[] = {
        {"application/json", R"({"jsonrpc":"2.0","id":2,"result":"one"})", R"("one")"},
        {"application/json", R"([{"jsonrpc":"2.0","method":"note"},{"id":2,"result":"batch"}])", R"("batch")"},
        {"Text/Event-Stream", "event: message\r\ndata: {\"id\":2,\r\ndata: \"result\":\"split\"}\r\n\r\n", R"("split")"},
        {"text/event-stream", "data: {\"method\":\"progress\"}\n\ndata:{\"id\":2,\"result\":\"second\"}", R"("second")"},
        // A request of the server's own may carry the call's id: it is a request, never the reply.
        {"text/event-stream",
         "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"sampling/createMessage\",\"params\":{}}\n\n"
         "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"reply\"}\n\n",
         R"("reply")"},
        {"application/json", R"([{"id":2,"method":"roots/list","result":"taken"},{"id":2,"result":"batch"}])", R"("batch")"},
        {"application/json", R"({"id":2,"method":"ping"})",
         R"(MCP failed: the MCP response carried no reply to request 2 — got: {"id":2,"method":"ping"})"},
        {"application/json", R"({"id":"2","result":"x"})",
         R"(MCP failed: the MCP response carried no reply to request 2 — got: {"id":"2","result":"x"})"},
        {"application/json", "", "MCP failed: the MCP response is not JSON: "},
        {"text/event-stream", "data: not json\n\n", "MCP failed: the MCP response carried no reply to request 2 — got: data: not json"},
    };
    for (const Case& c : cases) {
        // The expected text serves both outcomes: on success it is the dumped result, on failure
        // the start of the error.
        auto message = rpc_message(answer(c.type, c.body), 2);
        if (message) {
            EXPECT_EQ(message->at("result").dump(), c.expected) << c.body;
        } else {
            // Only the start is compared, because some messages go on with text that the table
            // leaves out, such as the part after "is not JSON: ".
            EXPECT_TRUE(message.error().display().starts_with(c.expected)) << message.error().display();
        }
    }
    // The table compares only the start of this error, so its ending for an empty body is checked
    // here.
    auto empty = rpc_message(answer("application/json", ""), 2);
    EXPECT_TRUE(empty.error().display().ends_with("— the response body was empty")) << empty.error().display();
}

TEST(RpcOutcome, SeparatesErrorFromResult) {
    // The presence of the error key decides, not its value: null still makes it an error, even
    // with a result beside it.
    EXPECT_TRUE(rpc_outcome(Json::parse(R"({"error":null,"result":1})"))->is_error);
    EXPECT_FALSE(rpc_outcome(Json::parse(R"({"result":1})"))->is_error);
    EXPECT_EQ(rpc_outcome(Json::parse(R"({"id":1})")).error().display(),
              R"(MCP failed: the MCP reply carried neither `result` nor `error` — got: {"id":1})");
}

TEST(Snippet, CutsAt160CharactersAndFlattensLines) {
    EXPECT_EQ(snippet(std::string(500, 'a')), "got: " + std::string(160, 'a'));
    EXPECT_EQ(snippet(" \r\n \n "), "the response body was empty");
    // The cut counts characters, not bytes: "é" takes two bytes in UTF-8, so 160 characters are
    // 161 bytes here. A cut by bytes would keep one b less.
    EXPECT_EQ(snippet("é" + std::string(200, 'b')), "got: é" + std::string(159, 'b'));
    EXPECT_EQ(snippet(" a\nb "), "got: a b");
}

TEST(ParseArguments, AcceptsOnlyObjects) {
    // Arguments that are absent or blank mean a call without any, which is an empty object and not
    // an error.
    EXPECT_EQ(*parse_arguments(std::nullopt), Json::object());
    EXPECT_EQ(*parse_arguments("  "), Json::object());
    // The keys come back in the order they were written, b before a, and blanks around the text do
    // no harm.
    EXPECT_EQ(parse_arguments(R"( {"b":1,"a":2} )")->dump(), R"({"b":1,"a":2})");
    EXPECT_EQ(parse_arguments("[1]").error().display(), "MCP failed: tool arguments must be a JSON object, got an array");
    EXPECT_EQ(parse_arguments("7").error().display(), "MCP failed: tool arguments must be a JSON object, got a number");
    EXPECT_TRUE(parse_arguments("{").error().display().starts_with("MCP failed: invalid tool arguments JSON: "));
}

TEST(ParseTool, NeedsANameAndDefaultsTheInputSchema) {
    EXPECT_FALSE(parse_tool(Json::parse(R"({"name":3})")));
    // Optional fields of the wrong type are dropped and do not fail the tool: a numeric title, a
    // null output schema and a hint given as text. Only the name is required, and it must be a
    // string.
    auto tool = parse_tool(Json::parse(R"({"name":"t","title":1,"outputSchema":null,"annotations":{"readOnlyHint":true,"title":"T","openWorldHint":"no"}})"));
    ASSERT_TRUE(tool);
    // A missing input schema is written as an object that accepts anything. The annotations come
    // out in a fixed order, title first, though the input had it second.
    EXPECT_EQ(write_json(*tool).dump(),
              R"({"name":"t","inputSchema":{"type":"object"},"annotations":{"title":"T","readOnlyHint":true}})");
}

TEST(ToHttpRequest, ReplacesAcceptInAnyCaseAndCarriesTheSession) {
    schema::Request request;
    request.protocol = schema::Protocol::Mcp;
    request.headers = {{"ACCEPT", "text/html"}, {"X-Keep", "1"}};
    Session session;
    session.session_id = "s-1";
    auto converted = to_http_request(request, session, Json::object());
    ASSERT_TRUE(converted);
    // The whole map is compared, so an "ACCEPT" left beside the new entry would fail. The session
    // was given no protocol version, so the one expected here is its default.
    EXPECT_EQ(converted->headers, (schema::TextMap{{"X-Keep", "1"},
                                                   {"accept", "application/json, text/event-stream"},
                                                   {"mcp-protocol-version", "2025-06-18"},
                                                   {"mcp-session-id", "s-1"}}));
    EXPECT_EQ(converted->method, schema::HttpMethod::Post);
    EXPECT_EQ(converted->body, schema::Body::text("application/json", "{}"));
}

// Each test gets its own peer, engine and loop, so the peer's count of ended sessions starts at 0
// every time and no test depends on another.
class McpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so a machine without a working peer
        // reports skipped tests and not failures.
        if (!peer.running()) GTEST_SKIP() << "the MCP peer did not start (run scripts/setup)";
    }

    schema::Request call(std::string tool, std::optional<std::string> arguments = std::nullopt) {
        schema::Request request;
        request.name = "tool";
        request.protocol = schema::Protocol::Mcp;
        request.url = peer.origin() + "/mcp";
        request.mcp = schema::McpCall{std::move(tool), std::move(arguments)};
        return request;
    }

    // The environment sets n to 3 for every send, and a request uses it by writing {{n}}.
    EngineResult<EngineResponse> send(schema::Request request) {
        return engine_testing::run(io, engine.send_with_settings(request, {"dev", {{"n", "3"}}}, {}, {}, {}));
    }

    // Asks with a plain request through the same engine, which opens no session and so leaves the
    // count alone. A failed request gives -1, which no real count equals.
    int deletes() {
        schema::Request stats;
        stats.url = peer.origin() + "/stats";
        auto response = send(stats);
        return response ? Json::parse(response->body).at("deletes").get<int>() : -1;
    }

    engine_testing::NodePeer peer{"mcp-server.mjs"};
    asio::io_context io;
    Engine engine{io.get_executor()};
    // Shares the engine's HTTP protocol, so it has to be declared after the engine. It allows a
    // test to list tools without the engine in front.
    McpProtocol mcp{engine.http_protocol()};
};

TEST_F(McpPeerTest, AToolCallWithArgumentsRunsAWholeSessionAndEndsIt) {
    // With {{n}} in it the text is not yet JSON, so variables must be filled in before the
    // arguments are parsed. With n = 3 it reads {"text": "hi", "times": 3}, and the peer answers
    // "hi x3".
    auto response = send(call("echo", R"({"text": "hi", "times": {{n}}})"));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    const Json body = Json::parse(response->body);
    EXPECT_EQ(body.at("content").at(0).at("text"), "hi x3");
    EXPECT_NE(response->body.find("\n  \"content\""), std::string::npos) << "pretty-printed";
    EXPECT_FALSE(response->timings);
    // One call, one session ended: the call may not leave its session open on the server.
    EXPECT_EQ(deletes(), 1);
}

// Both failures reach the caller as responses and not as errors. The first body is the tool's own
// result with isError set, the second the server's error object with its message.
TEST_F(McpPeerTest, AFailedToolAndAServerErrorAreResponsesWithStatus500) {
    auto failed = send(call("fail"));
    ASSERT_TRUE(failed) << failed.error().display();
    EXPECT_EQ(failed->status, 500);
    EXPECT_TRUE(Json::parse(failed->body).at("isError").get<bool>());

    auto exploded = send(call("explode"));
    ASSERT_TRUE(exploded) << exploded.error().display();
    EXPECT_EQ(exploded->status, 500);
    EXPECT_NE(Json::parse(exploded->body).at("message").get<std::string>().find("exploded on purpose"),
              std::string::npos)
        << exploded->body;
}

TEST_F(McpPeerTest, ARefusedHandshakeIsTheResponseAndNoSessionIsEnded) {
    auto request = call("echo");
    request.url = peer.origin() + "/locked";
    auto response = send(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 401);
    EXPECT_EQ(response->body, "sign in first");
    // The handshake was refused, so there is no session, and sending an end for one would be
    // wrong.
    EXPECT_EQ(deletes(), 0);
}

TEST_F(McpPeerTest, ListingFollowsEveryPageAndReportsTheServer) {
    auto request = call("unused");
    // The placeholder shows that listing fills in variables from the environment just as a call
    // does.
    request.url = peer.origin() + "/{{path}}";
    auto list = engine_testing::run(io, engine.list_mcp_tools(request, {"dev", {{"path", "mcp"}}}, {}, {}, {}));
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> names;
    for (const McpTool& tool : list->tools) names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "explode", "add", "fail"}));
    EXPECT_EQ(list->serverName, "peer");
    EXPECT_EQ(list->serverVersion, "1.2.3");
    EXPECT_EQ(list->instructions, "be nice");
    EXPECT_EQ(list->protocolVersion, "2025-06-18");
    EXPECT_EQ(deletes(), 1);

    auto locked = call("unused");
    locked.url = peer.origin() + "/locked";
    // Listing turns a refused handshake into an error that quotes the body, whereas a call hands
    // the same 401 back as its response.
    auto refused = engine_testing::run(io, mcp.list_tools(locked, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "MCP failed: the MCP handshake came back HTTP 401 — got: sign in first");
}

TEST_F(McpPeerTest, ARequestThatIsNotACallFailsBeforeSending) {
    // A name made only of blanks counts as no name, but its message differs from the one for a
    // request without any call details.
    auto request = call("  ");
    EXPECT_EQ(send(request).error().display(), "MCP failed: the MCP call names no tool");
    request.mcp.reset();
    EXPECT_EQ(send(request).error().display(), "MCP failed: request is missing MCP call details (no tool named)");
}

TEST(McpCall, AServerThatNeverAnswersEndsTheCallAtTheTimeout) {
    engine_testing::TestServer server;
    asio::io_context io;
    Engine engine{io.get_executor()};
    schema::Request request;
    request.protocol = schema::Protocol::Mcp;
    // The peer here takes the connection's request and stays silent, so already the first exchange
    // of the session has to fall under the timeout.
    request.url = server.silent_origin() + "/mcp";
    request.mcp = schema::McpCall{"echo", std::nullopt};
    // The request has no settings yet: emplace creates them with their defaults and returns a
    // reference, so only the timeout is changed.
    request.settings.emplace().timeoutMs = 200;
    auto response = engine_testing::run(io, engine.send_with_settings(request, {}, {}, {}, {}));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().display(), "timed out: the MCP call ran past the send's timeout of 200 ms");
}

TEST_F(McpPeerTest, WithoutATimeoutALongToolIsWaitedFor) {
    // Longer than any bound a call without a timeout might be given on the quiet.
    auto response = send(call("wait", R"({"ms": 30500})"));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(Json::parse(response->body).at("content").at(0).at("text"), "waited");
}

TEST_F(McpPeerTest, ACallCutByItsTimeoutSaysTheLimitIsTheSends) {
    auto request = call("wait", R"({"ms": 3000})");
    // The tool would need 3,000 ms, so the limit of 400 strikes while it is still running, after
    // the session has been set up.
    request.settings.emplace().timeoutMs = 400;
    auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().display(), "timed out: the MCP call ran past the send's timeout of 400 ms");
}

TEST_F(McpPeerTest, ASessionEndThatIsNeverAnsweredDoesNotHoldTheCall) {
    auto request = call("echo", R"({"text": "hi", "times": 1})");
    request.url = peer.origin() + "/sticky";
    const auto start = std::chrono::steady_clock::now();
    auto response = send(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(deletes(), 1);
    // The time measured includes the /stats request in deletes(). The steady clock keeps a change
    // of the system time from spoiling it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the session's end has its own bound";
}

TEST(OtherSchemes, GraphqlAndMcpCallsAreRefusedBeforeAnythingIsRead) {
    asio::io_context io;
    Engine engine{io.get_executor()};
    for (schema::Protocol protocol : {schema::Protocol::Graphql, schema::Protocol::Mcp}) {
        schema::Request request;
        request.protocol = protocol;
        request.url = "file:///etc/hostname";
        // Both kinds of call details are filled in for either protocol, so a refusal cannot come
        // from missing details and must come from the scheme.
        request.graphql = schema::GraphqlCall{"{ a }", std::nullopt, std::nullopt};
        request.mcp = schema::McpCall{"echo", std::nullopt};
        auto response = engine_testing::run(io, engine.send_with_settings(request, {}, {}, {}, {}));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().display(),
                  "HTTP request failed: the URL scheme \"file\" cannot be sent \u2014 only http and https are allowed");
    }
}
