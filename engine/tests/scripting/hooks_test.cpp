#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <morvane/engine/engine.hpp>
#include <morvane/engine/scripting/script_engine.hpp>

#include "support/engine_doubles.hpp"
#include "support/test_server.hpp"

using namespace morvane;
using namespace morvane::engine;
namespace engine_testing = morvane::engine::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class ScriptHooks : public ::testing::Test {
protected:
    ScriptHooks() {
        EngineServices services;
        services.scripts = std::make_shared<scripting::ScriptEngine>(io.get_executor(), std::nullopt);
        engine = std::make_unique<Engine>(io.get_executor(), services);
    }

    EngineResult<protocol::EngineResponse> send(schema::Request request, schema::Environment env = {}) {
        SendLayers layers;
        return engine_testing::run(io, engine->send_with_settings(std::move(request), std::move(env), ctx, {},
                                                                  std::move(layers)));
    }

    engine_testing::TestServer server;
    boost::asio::io_context io;
    SendCtx ctx;
    std::unique_ptr<Engine> engine;
};

}  // namespace

TEST_F(ScriptHooks, PreHookSignsTheBodyIntoAHeader) {
    schema::Request request;
    request.method = schema::HttpMethod::Post;
    request.url = server.url("/echo");
    request.headers = {{"X-Signature", "{{signature}}"}};
    request.body = schema::Body::text("application/json", R"({"order":"{{order}}"})");
    request.scripts.emplace().pre =
        "mrv.log('signing'); mrv.setVar('signature', mrv.hmac('sha256', mrv.secret('WEBHOOK_KEY'), mrv.request.body));";
    ctx.secrets = schema::TextMap{{"WEBHOOK_KEY", "k3y"}};
    schema::Environment env;
    env.variables = {{"order", "42"}};
    auto sent = send(request, env);
    ASSERT_TRUE(sent) << sent.error().display();
    // openssl dgst -sha256 -hmac k3y of {"order":"42"}
    EXPECT_THAT(sent->body, HasSubstr("X-Signature: 3a005049da48c13f9d359c4b9e2ff8962a7c406fff8e50737d30e24c3594e82d\n"));
    ASSERT_EQ(sent->script_logs.size(), 1u);
    EXPECT_EQ(sent->script_logs[0], (protocol::ScriptLog{"pre", "signing"}));
}

TEST_F(ScriptHooks, PostHookReadsTheResponseAndHandsBackVariables) {
    schema::Request request;
    request.url = server.url("/hello");
    request.scripts.emplace().post = "mrv.log(mrv.response.status); return { greeting: mrv.response.body };";
    auto sent = send(request);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->script_vars, (schema::TextMap{{"greeting", "hello"}}));
    EXPECT_EQ(sent->script_logs, (std::vector<protocol::ScriptLog>{{"post", "200"}}));
}

TEST_F(ScriptHooks, ThrowingPreHookStopsTheSend) {
    schema::Request request;
    request.url = server.url("/hello");
    request.scripts.emplace().pre = "mrv.log('a'); mrv.log('b'); throw new Error('boom');";
    const std::size_t before = server.connections();
    auto sent = send(request);
    ASSERT_FALSE(sent);
    EXPECT_THAT(sent.error().display(), StartsWith("script failed: pre-request script: Error: boom"));
    EXPECT_THAT(sent.error().display(), ::testing::EndsWith(" (log: a | b)"));
    EXPECT_EQ(server.connections(), before);
}

TEST_F(ScriptHooks, AFailingHookNamesPositionsInTheUsersOwnLines) {
    struct Case { std::string script; std::vector<std::string> lines; };
    const Case cases[] = {
        {"const a = 1;\nconsole.log(a);", {"ReferenceError: 'console' is not defined", "    at <anonymous> (line 2)"}},
        {"function f() {\n  throw new Error('deep');\n}\nf();",
         {"Error: deep", "    at f (line 2)", "    at <anonymous> (line 4)"}},
    };
    for (const auto& c : cases) {
        schema::Request request;
        request.url = server.url("/hello");
        request.scripts.emplace().pre = c.script;
        auto sent = send(request);
        ASSERT_FALSE(sent) << c.script;
        const std::string text = sent.error().display();
        EXPECT_EQ(text, "script failed: pre-request script: " + fmt::format("{}", fmt::join(c.lines, "\n"))) << c.script;
    }
    // One that does not compile fails before the wrapper's own code runs.
    schema::Request request;
    request.url = server.url("/hello");
    request.scripts.emplace().pre = "let x = 1;\nlet y = 2;\nlet = = 3;";
    auto sent = send(request);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "script failed: SyntaxError: unexpected token in expression: '='\n    at line 3");
}
