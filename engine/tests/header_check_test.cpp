#include <gtest/gtest.h>

#include <functional>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/header_check.hpp>
#include <morvane/engine/import/curl.hpp>
#include <morvane/engine/import/har.hpp>
#include <morvane/engine/transport/bounded_http.hpp>

#include "support/engine_doubles.hpp"
#include "support/hostile_server.hpp"

// One table: every road a request takes to the wire, every way a header reaches it. A new road
// or a new source joins the table.
namespace asio = boost::asio;
using namespace morvane;
using namespace morvane::engine;
namespace engine_testing = morvane::engine::testing;

namespace {

// Where a header that would end its line comes from, and the words the refusal names it by.
struct Source {
    const char* name;
    std::function<void(schema::Request&, schema::Environment&)> plant;
    const char* named;
    bool body = false;
};

const char* const injected = "a\r\nX-Injected: 1";

const Source sources[] = {
    {"a header as written (the user, a document, an import, an agent, an AI draft)",
     [](schema::Request& r, schema::Environment&) { r.headers["X-Written"] = injected; },
     "the value of the header X-Written holds a line break or NUL"},
    {"a header name that is not a token",
     [](schema::Request& r, schema::Environment&) { r.headers["Bad Name"] = "v"; },
     "the header name \"Bad Name\" is not valid HTTP"},
    {"a header name holding a line break",
     [](schema::Request& r, schema::Environment&) { r.headers["X-A\r\nX-Injected"] = "1"; },
     "the header name \"X-A\\r\\nX-Injected\" is not valid HTTP"},
    {"an environment variable",
     [](schema::Request& r, schema::Environment& env) {
         r.headers["X-Env"] = "{{value}}";
         env.variables["value"] = std::string("a\0b", 3);
     },
     "the value of the header X-Env holds a line break or NUL"},
    {"a variable the pre hook script sets",
     [](schema::Request& r, schema::Environment&) {
         r.headers["X-Hook"] = "{{hooked}}";
         r.scripts.emplace().pre = "mrv.setVar('hooked', 'a\\r\\nX-Injected: 1');";
     },
     "the value of the header X-Hook holds a line break or NUL"},
    {"an auth provider's credential",
     [](schema::Request& r, schema::Environment&) {
         r.auth.emplace().provider = "provider";
         r.auth->sender = "alice";
     },
     "the value of the header X-Token holds a line break or NUL"},
    {"the body's content type (an AI draft)",
     [](schema::Request& r, schema::Environment&) { r.body = schema::Body::text(std::string("application/json") + injected, "{}"); },
     "the content type of the body holds a line break or NUL", true},
    {"a body part's content type",
     [](schema::Request& r, schema::Environment&) {
         schema::Body body;
         body.kind = schema::BodyKind::Multipart;
         schema::BodyPart part;
         part.name = "a";
         part.value = "1";
         part.contentType = std::string("text/plain") + injected;
         body.parts.push_back(part);
         r.body = std::move(body);
     },
     "the content type of the part \"a\" holds a line break or NUL", true},
};

class HeaderCheckTest : public ::testing::Test {
protected:
    HeaderCheckTest() {
        auth->inject = schema::AuthInject{schema::InjectTarget::Header, "X-Token", "{{token}}"};
        EngineServices services;
        services.authenticator = auth;
        services.project_trust.trusted = [](const std::filesystem::path&) { return true; };
        engine = std::make_unique<Engine>(io.get_executor(), services);
    }

    schema::Request request(schema::Protocol protocol, std::string scheme = "http") {
        schema::Request r;
        r.name = "probe";
        r.protocol = protocol;
        r.url = scheme + server.origin().substr(server.origin().find(':')) + "/";
        if (protocol == schema::Protocol::Grpc) r.grpc = schema::GrpcCall{std::nullopt, std::nullopt, std::nullopt, "pkg.Items", "Get", "{}", {}};
        if (protocol == schema::Protocol::Graphql) r.graphql = schema::GraphqlCall{"{ a }", std::nullopt, std::nullopt};
        if (protocol == schema::Protocol::Mcp) r.mcp = schema::McpCall{"tool", "{}"};
        return r;
    }

    template <class T>
    std::string refusal(asio::awaitable<EngineResult<T>> work) {
        auto result = engine_testing::run(io, std::move(work));
        return result ? std::string("sent") : result.error().display();
    }

    // Each road, as the app's commands take it.
    struct Road {
        const char* name;
        std::function<std::string(HeaderCheckTest&, schema::Request, schema::Environment)> send;
        schema::Protocol protocol;
        std::string scheme = "http";
        bool own_body = false;  // the road writes its own body: a planted one never goes out
    };

    static std::string send(HeaderCheckTest& t, schema::Request r, schema::Environment env) {
        return t.refusal(t.engine->send_with_settings(std::move(r), std::move(env), t.ctx, {}, {}));
    }
    static std::string stream(HeaderCheckTest& t, schema::Request r, schema::Environment env) {
        return t.refusal(t.engine->send_streaming_with_settings(std::move(r), std::move(env), t.ctx, {}, {},
                                                                [](const protocol::StreamEvent&) { return true; }));
    }
    static std::string duplex(HeaderCheckTest& t, schema::Request r, schema::Environment env) {
        return t.refusal(t.engine->open_duplex_with_settings(std::move(r), std::move(env), t.ctx, {}, {}));
    }
    static std::string mcp_tools(HeaderCheckTest& t, schema::Request r, schema::Environment env) {
        return t.refusal(t.engine->list_mcp_tools(std::move(r), std::move(env), t.ctx, {}, {}));
    }
    static std::string introspect(HeaderCheckTest& t, schema::Request r, schema::Environment env) {
        return t.refusal(t.engine->introspect_graphql(std::move(r), std::move(env), t.ctx, {}, {}));
    }

    engine_testing::HostileServer server{[](engine_testing::HostileConnection& connection) {
        while (connection.read_request()) connection.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }};
    asio::io_context io;
    std::shared_ptr<engine_testing::StepLog> log = std::make_shared<engine_testing::StepLog>();
    std::shared_ptr<engine_testing::FakeAuthenticator> auth = std::make_shared<engine_testing::FakeAuthenticator>(
        log, std::vector<std::string>{std::string("t") + injected});
    std::unique_ptr<Engine> engine;
    SendCtx ctx;
};

}  // namespace

TEST_F(HeaderCheckTest, EveryRoadRefusesAHeaderThatWouldEndItsLineWhateverWroteIt) {
    using P = schema::Protocol;
    const Road roads[] = {
        {"HTTP send", send, P::Http},
        {"HTTP streamed send", stream, P::Http},
        {"LangGraph send", send, P::Langgraph},
        {"LangGraph streamed send", stream, P::Langgraph},
        {"GraphQL send", send, P::Graphql},
        {"GraphQL introspection", introspect, P::Graphql, "http", true},
        {"MCP call", send, P::Mcp},
        {"MCP tool list", mcp_tools, P::Mcp, "http", true},
        {"gRPC unary call", send, P::Grpc},
        {"gRPC stream", duplex, P::Grpc},
        {"WebSocket handshake", duplex, P::Websocket, "ws"},
    };
    for (const Road& road : roads) {
        for (const Source& source : sources) {
            if (source.body && road.own_body) continue;
            schema::Request r = request(road.protocol, road.scheme);
            schema::Environment env;
            source.plant(r, env);
            const std::string answer = road.send(*this, std::move(r), std::move(env));
            EXPECT_NE(answer.find(source.named), std::string::npos)
                << road.name << ", " << source.name << ": " << answer;
        }
    }
    EXPECT_EQ(server.requests("GET") + server.requests("POST"), 0u) << "nothing went on the wire";
}

TEST_F(HeaderCheckTest, TheSharedClientRefusesTheSameLinesForScriptFetchesAndServiceCalls) {
    transport::BoundedHttp client;
    const std::pair<std::string, const char*> lines[] = {
        {std::string("X-Written: ") + injected, "the value of the header X-Written holds a line break or NUL"},
        {"Bad Name: v", "the header name \"Bad Name\" is not valid HTTP"},
        {"X-Empty;\r\nX-Injected: 1", "the value of the header X-Empty holds a line break or NUL"},
    };
    for (const auto& [line, named] : lines) {
        transport::Call call;
        call.url = server.url("/");
        call.headers = {line};
        auto reply = engine_testing::run(io, client.send(std::move(call)));
        ASSERT_FALSE(reply) << line;
        EXPECT_NE(reply.error().message.find(named), std::string::npos) << reply.error().message;
    }
    EXPECT_EQ(server.requests("GET"), 0u);
}

TEST(HeaderCheck, SendableHeadersPass) {
    EXPECT_FALSE(header_problem("X-Ok", "a value\twith a tab and \xC3\xA9"));
    EXPECT_FALSE(header_problem("!#$%&'*+-.^_`|~09azAZ", ""));
    EXPECT_FALSE(header_line_problem("X-Empty;"));
    EXPECT_FALSE(header_line_problem("Content-Type:"));
    EXPECT_FALSE(content_type_problem("the body", "multipart/form-data; boundary=\"x y\""));
}

TEST(HeaderCheck, AnImportLeavesOutAHeaderThatCouldNotBeSentAndSaysSo) {
    const char* const value_note = "the value of the header X-Bad holds a line break or NUL, which is not valid HTTP, so it "
                                   "was left out";
    const char* const name_note = "the header name \"Bad Name\" is not valid HTTP, so it was left out";

    auto curl = import::parse_curl("curl -H $'X-Bad: a\\rb' -H 'Bad Name: v' -H '{{name}}: v' http://a.test/x");
    ASSERT_TRUE(curl) << curl.error().display();
    ASSERT_EQ(curl->requests.size(), 1u);
    EXPECT_EQ(curl->requests[0].headers, (schema::TextMap{{"{{name}}", "v"}})) << "a variable stands for a token";
    const std::string& name = curl->requests[0].name;
    EXPECT_EQ(curl->notes, (std::vector<std::string>{name + ": " + value_note, name + ": " + name_note}));

    std::vector<std::string> notes;
    auto har = import::parse_har(R"({"log":{"entries":[{"request":{"method":"GET","url":"http://a.test/x","headers":[
        {"name":"X-Bad","value":"a\r\nb"},{"name":"Bad Name","value":"v"},{"name":"X-Ok","value":"1"}]}}]}})",
                                 &notes);
    ASSERT_TRUE(har) << har.error().display();
    ASSERT_EQ(har->size(), 1u);
    EXPECT_EQ((*har)[0].headers, (schema::TextMap{{"X-Ok", "1"}}));
    EXPECT_EQ(notes, (std::vector<std::string>{(*har)[0].name + ": " + value_note, (*har)[0].name + ": " + name_note}));
}
