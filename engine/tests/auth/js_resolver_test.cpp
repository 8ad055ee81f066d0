#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <morvane/engine/auth/caching_authenticator.hpp>
#include <morvane/engine/auth/js_resolver.hpp>
#include <morvane/engine/engine.hpp>
#include <morvane/engine/scripting/script_engine.hpp>

#include "auth/provider_fixtures.hpp"
#include "scripting/script_support.hpp"
#include "support/peers.hpp"
#include "support/run_send.hpp"
#include "support/test_server.hpp"

using namespace morvane;
using namespace morvane::engine;
using namespace std::chrono_literals;
namespace engine_testing = morvane::engine::testing;
using engine_testing::provider_named;
using engine_testing::sender_of;
using engine_testing::vars_text;

namespace {

scripting::ScriptLimits quick_limits() {
    scripting::ScriptLimits limits;
    limits.time_limit = 1000ms;
    limits.fetch_timeout = 700ms;
    return limits;
}

class JsResolverTest : public ::testing::Test {
protected:
    JsResolverTest() { provider.script = "auth.js"; }

    EngineResult<auth::AuthOutcome> run(const std::string& script, std::optional<std::string> sender = {},
                                  std::optional<std::string> org = {}) {
        engine_testing::write_text(workspace.file("auth.js"), script);
        return resolve(std::move(sender), std::move(org));
    }

    EngineResult<auth::AuthOutcome> resolve(std::optional<std::string> sender = {}, std::optional<std::string> org = {}) {
        const auth::ResolveContext context{env, secrets, workspace.path().string(), std::move(sender), std::move(org)};
        std::optional<EngineResult<auth::AuthOutcome>> out;
        engine_testing::run_send(io, resolver.resolve(provider, context), out);
        return std::move(*out);
    }

    boost::asio::io_context io;
    std::shared_ptr<scripting::ScriptEngine> scripts =
        std::make_shared<scripting::ScriptEngine>(io.get_executor(), std::nullopt, quick_limits());
    auth::JsAuthResolver resolver{scripts};
    engine_testing::ScratchDir workspace;
    schema::AuthProvider provider = provider_named("p", schema::AuthProviderKind::Script);
    schema::Environment env{"test", {{"E", "env-value"}}};
    schema::TextMap secrets{{"s", "secret-value"}};
};

}  // namespace

TEST_F(JsResolverTest, ReturnedMembersBecomeVariablesOrFailByShape) {
    struct Case {
        const char* returns;
        const char* expected;  // the variables, or the error
    };
    const Case cases[] = {
        {R"({ token: "t", n: 1.5, i: 123, b: false, o: { a: 1 }, l: [1], z: null })", "b=false;i=123;n=1.5;token=t;"},
        {R"({ token: 123 })", "token=123;"},
        {R"({ token: true, expiresIn: "3600" })", "expiresIn=3600;token=true;"},
        {"undefined", "auth failed: auth provider 'p' must return a `token` (got keys: )"},
        {"null", "auth failed: auth provider 'p' must return a `token` (got keys: )"},
        {R"("a string")", "auth failed: auth provider 'p' must return an object"},
        {R"({ token: null, a: "x" })", "auth failed: auth provider 'p' must return a `token` (got keys: token, a)"},
        {R"(secret("nope"))", "auth failed: auth script error: Error: missing secret: nope"},
        {R"({ token: env.E + "/" + config.C + "/" + secret("s") + "/" + mrv.secret("s") + "/" + mrv.env.E })",
         "token=env-value/config-value/secret-value/secret-value/env-value;"},
        {R"({ token: JSON.stringify(mrv.vars) + typeof mrv.request + typeof mrv.response })",
         "token={}undefinedundefined;"},
    };
    provider.config = {{"C", "config-value"}};
    for (const Case& c : cases) {
        const auto outcome = run(std::string("async function authenticate() { return ") + c.returns + "; }");
        EXPECT_EQ(vars_text(outcome), c.expected) << c.returns;
    }
}

TEST_F(JsResolverTest, WholeNonNegativeExpiresInGivesTheLifetime) {
    struct Case {
        const char* expires_in;
        std::optional<auth::Clock::duration> usable;
    };
    const Case cases[] = {{"3600", 3570s}, {"10", 1s}, {"0", 1s}, {"-5", std::nullopt}, {"1.5", std::nullopt},
                          {"1e21", std::nullopt}};
    for (const Case& c : cases) {
        const auth::Clock::time_point before = auth::Clock::now();
        const auto outcome = run(std::string("function authenticate() { return { token: 't', expiresIn: ") +
                                 c.expires_in + " }; }");
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(outcome->vars, (schema::TextMap{{"token", "t"}})) << c.expires_in;
        ASSERT_EQ(outcome->expires_at.has_value(), c.usable.has_value()) << c.expires_in;
        if (c.usable) {
            EXPECT_GE(*outcome->expires_at, before + *c.usable) << c.expires_in;
            EXPECT_LE(*outcome->expires_at, auth::Clock::now() + *c.usable) << c.expires_in;
        }
    }
}

TEST_F(JsResolverTest, SenderAndOrganisationReachTheScript) {
    provider.senders = {sender_of("a"),
                        sender_of("b", "pw", {{"k", "v"}}, "B", "t1")};
    const std::string script =
        "async function authenticate({ sender, org }) { return { token: JSON.stringify(sender) + ' ' + org }; }";
    EXPECT_EQ(vars_text(run(script, "b", "acme")),
              R"(token={"id":"b","label":"B","tenant":"t1","secretRef":"pw","vars":{"k":"v"}} acme;)");
    EXPECT_EQ(vars_text(run(script, "nobody")), R"(token={"id":"a","label":"","tenant":"","vars":{}} null;)");
    EXPECT_EQ(vars_text(run(script)), R"(token={"id":"a","label":"","tenant":"","vars":{}} null;)");
    provider.senders.clear();
    EXPECT_EQ(vars_text(run(script)), "token=null null;");
}

TEST_F(JsResolverTest, FailuresOfTheRunNameTheScriptAndCarryItsLog) {
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"const x = 1;",
         "auth failed: auth script error: Error: auth script must define: async function authenticate({ env, config, "
         "secret, fetch, sender, org })"},
        {"function authenticate( {", "auth failed: auth script error: SyntaxError: invalid destructuring target"},
        {R"(async function authenticate() { mrv.log("one"); mrv.log("two", { a: 1 }); throw new Error("boom"); })",
         R"(auth failed: auth failed: auth script error: Error: boom (log: one | two {"a":1}))"},
        {"async function authenticate() { await new Promise(() => {}); }",
         "script failed: auth script exceeded the 1s time limit"},
        {"function authenticate() { for (;;) {} }", "script failed: auth script exceeded the 1s time limit"},
        {R"(async function authenticate() { mrv.log("waiting"); await new Promise(() => {}); })",
         "auth failed: script failed: auth script exceeded the 1s time limit (log: waiting)"},
    };
    for (const Case& c : cases) EXPECT_EQ(vars_text(run(c.script)), c.error) << c.script;
}

TEST_F(JsResolverTest, NativeCallsThatRunOnEndAtTheTimeLimit) {
    engine_testing::TestServer server;
    std::vector<std::string> calls = engine_testing::runaway_native_calls();
    calls.push_back("await fetch(" + schema::Json(server.silent_origin() + "/").dump() + ");");
    scripting::ScriptLimits limits = quick_limits();
    limits.fetch_timeout = 20s;  // the script's own limit ends the wait first
    auth::JsAuthResolver patient{std::make_shared<scripting::ScriptEngine>(io.get_executor(), std::nullopt, limits)};
    const auto resolved = [&](const std::string& script) {
        engine_testing::write_text(workspace.file("auth.js"), script);
        const auth::ResolveContext context{env, secrets, workspace.path().string(), std::nullopt, std::nullopt};
        std::optional<EngineResult<auth::AuthOutcome>> out;
        engine_testing::run_send(io, patient.resolve(provider, context), out);
        return vars_text(*out);
    };
    for (const std::string& call : calls) {
        EXPECT_EQ(resolved("async function authenticate() { mrv.log('before'); " + call + " return { token: 't' }; }"),
                  "auth failed: script failed: auth script exceeded the 1s time limit (log: before)")
            << call;
        EXPECT_EQ(resolved("async function authenticate() { return { token: 't' }; }"), "token=t;") << call;
    }
}

TEST_F(JsResolverTest, ScriptPathIsTakenInsideTheWorkspaceOnly) {
    provider.script.reset();
    EXPECT_EQ(vars_text(resolve()), "auth failed: provider 'p' has no script");

    // A file that is no script fails with its own text in the error, so one outside is never read.
    engine_testing::write_text(workspace.file(".env"), "sk_live_inside\n");
    provider.script = ".env";
    EXPECT_EQ(vars_text(resolve()), "auth failed: auth script error: ReferenceError: 'sk_live_inside' is not defined");
    engine_testing::ScratchDir elsewhere;
    engine_testing::write_text(elsewhere.file(".env"), "sk_live_outside\n");
    for (const std::string& named : {elsewhere.file(".env"), std::string("../") +
                                         elsewhere.path().filename().string() + "/.env"}) {
        provider.script = named;
        EXPECT_EQ(vars_text(resolve()), "auth failed: reading auth script: " + named + " is outside the project");
    }

    provider.script = "missing.js";
    EXPECT_EQ(vars_text(resolve()),
              "auth failed: reading auth script " + workspace.file("missing.js") + ": No such file or directory");
    engine_testing::write_text(workspace.file("latin1.js"), "// caf\xE9\n");
    provider.script = "latin1.js";
    EXPECT_EQ(vars_text(resolve()), "auth failed: reading auth script " + workspace.file("latin1.js") +
                                      ": stream did not contain valid UTF-8");
}

TEST_F(JsResolverTest, FetchReachesALoopbackServer) {
    engine_testing::TestServer server;
    const std::string script = "const base = " + schema::Json(server.origin()).dump() + ";\n" + R"js(
        async function authenticate({ fetch }) {
          const reply = await fetch(base + "/reply?body=" + encodeURIComponent('{"token":"from-server"}'));
          const failed = await fetch(base + "/status/503");
          return { token: (await reply.json()).token, failed: failed.status };
        })js";
    EXPECT_EQ(vars_text(run(script)), "failed=503;token=from-server;");
}

TEST_F(JsResolverTest, TheAuthenticatorHandsScriptProvidersTheirOrganisation) {
    auth::AuthResolvers resolvers;
    resolvers.script = std::make_shared<auth::JsAuthResolver>(scripts);
    auth::CachingAuthenticator authenticator(resolvers);
    engine_testing::write_text(workspace.file("auth.js"),
                               "function authenticate({ org }) { return { token: 'for-' + org, expiresIn: 60 }; }");
    SendCtx sources;
    sources.workspace = workspace.path();
    std::optional<EngineResult<auth::AuthOutcome>> out;
    engine_testing::run_send(io, authenticator.resolve_for(provider, env, sources, std::nullopt, "acme"), out);
    EXPECT_EQ(vars_text(*out), "token=for-acme;");
}
