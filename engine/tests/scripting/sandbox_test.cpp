#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "scripting/script_support.hpp"
#include "support/store.hpp"
#include "support/test_server.hpp"

using namespace morvane;
using namespace morvane::engine;
using namespace morvane::engine::scripting;
using morvane::engine::testing::ScriptFixture;
using morvane::engine::testing::short_limits;
using schema::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string message_of(const EngineError& error) { return error.display(); }

}  // namespace

TEST(ScriptEnvelope, EmptyHookGivesAnOkEnvelopeWithNothingSet) {
    ScriptFixture f;
    auto done = f.evaluate(hook_wrapper(""));
    ASSERT_TRUE(done.outcome) << message_of(done.outcome.error());
    EXPECT_EQ(done.outcome.value(), R"({"ok":true,"error":null,"out":null,"set":{}})");
}

TEST(ScriptEnvelope, ThrownErrorCarriesItsTextAndStack) {
    ScriptFixture f;
    auto done = f.evaluate(hook_wrapper("throw new Error('boom');"));
    ASSERT_TRUE(done.outcome);
    const Json envelope = Json::parse(done.outcome.value());
    EXPECT_FALSE(envelope["ok"].get<bool>());
    EXPECT_THAT(envelope["error"].get<std::string>(), StartsWith("Error: boom\n"));
    auto parsed = parse_envelope(done.outcome.value(), "pre-request script");
    ASSERT_FALSE(parsed);
    EXPECT_THAT(message_of(parsed.error()), StartsWith("script failed: pre-request script: Error: boom\n"));
}

TEST(ScriptEnvelope, NodeWithoutRunIsRefused) {
    ScriptFixture f;
    auto done = f.evaluate(node_wrapper("const x = 1;"));
    ASSERT_TRUE(done.outcome);
    EXPECT_THAT(Json::parse(done.outcome.value())["error"].get<std::string>(),
                StartsWith("Error: script node must define: async function run(vars, ctx)\n"));
}

TEST(ScriptEnvelope, NodeRunResultBecomesOut) {
    ScriptFixture f;
    ScriptBindings bindings;
    bindings.variables = {{"a", "1"}};
    auto done = f.evaluate(node_wrapper("async function run(vars, ctx) { return { b: vars.a + '2', m: typeof ctx.mrv }; }"),
                           bindings);
    ASSERT_TRUE(done.outcome);
    auto parsed = parse_envelope(done.outcome.value(), "node");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json_to_vars(parsed->out, "n"), (schema::TextMap{{"b", "12"}, {"m", "object"}}));
}

TEST(ScriptEnvelope, FailingEnvelopesNameTheLabel) {
    const std::string label = "pre-request script";
    for (const std::string text : {"[]", "{}", R"({"ok":"true"})", R"({"ok":false,"error":5})"}) {
        auto parsed = parse_envelope(text, label);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(message_of(parsed.error()), "script failed: pre-request script: unknown error") << text;
    }
    auto not_json = parse_envelope("{oops", label);
    ASSERT_FALSE(not_json);
    EXPECT_THAT(message_of(not_json.error()), StartsWith("script failed: pre-request script returned non-JSON: "));
}

TEST(ScriptEnvelope, SetMembersBecomeVariablesByScalarize) {
    auto parsed = parse_envelope(R"({"ok":true,"error":null,"out":7,"set":{"a":"x","b":null,"c":[1,2]}})", "l");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->vars, (schema::TextMap{{"a", "x"}, {"c", "[1,2]"}}));
    EXPECT_EQ(parsed->out, Json(7));
}

TEST(ScriptValues, ScalarizeTable) {
    const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
        {Json(10), "10"},           {Json(1.5), "1.5"},     {Json(true), "true"},
        {Json::parse("[1,2]"), "[1,2]"}, {Json::parse(R"({"a": 1, "b": "x"})"), R"({"a":1,"b":"x"})"},
        {Json(nullptr), std::nullopt}, {Json("s"), "s"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(scalarize(value), expected) << value.dump();
}

TEST(ScriptValues, JsonToVarsTable) {
    EXPECT_EQ(json_to_vars(Json(5), "n"), (schema::TextMap{{"n", "5"}}));
    EXPECT_EQ(json_to_vars(Json("x"), "n"), (schema::TextMap{{"n", "x"}}));
    EXPECT_TRUE(json_to_vars(Json(nullptr), "n").empty());
    EXPECT_EQ(json_to_vars(Json::parse(R"({"a":null,"b":true})"), "n"), (schema::TextMap{{"b", "true"}}));
}

TEST(ScriptValues, WithLogsAppendsTheLinesOnlyWhenThereAreAny) {
    const EngineError error(EngineError::Script{"x"});
    EXPECT_EQ(message_of(with_logs(error, {})), "script failed: x");
    EXPECT_EQ(message_of(with_logs(error, {"a", "b"})), "script failed: x (log: a | b)");
    const EngineError other(EngineError::Http{"down"});
    EXPECT_EQ(message_of(with_logs(other, {"a"})), "script failed: " + other.display() + " (log: a)");
}

TEST(ScriptSandbox, GlobalsAreBoundOnlyWhenGiven) {
    ScriptFixture f;
    auto hook = f.hook(
        "return { req: typeof __request, res: typeof __response, v: typeof __vars, e: typeof __env,"
        " s: typeof __secrets, perf: typeof performance.now(), weak: new WeakRef({a: 1}).deref().a };");
    ASSERT_TRUE(hook) << message_of(hook.error());
    EXPECT_EQ(hook->variables, (schema::TextMap{{"e", "object"}, {"perf", "number"}, {"req", "undefined"},
                                                {"res", "undefined"}, {"s", "object"}, {"v", "object"},
                                                {"weak", "1"}}));
}

// Runtimes are made ahead of the runs that use them; nothing one run leaves, a global, a
// changed built-in or a job still queued when it timed out, reaches the next.
TEST(ScriptSandbox, EachRunStartsFromAFreshContext) {
    ScriptFixture f(short_limits());
    const std::string probe =
        "return { left: typeof globalThis.left, push: String(Array.prototype.push === undefined),"
        " late: typeof globalThis.late };";
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(f.hook("globalThis.left = 1; Array.prototype.push = undefined;"));
        ASSERT_FALSE(f.hook("Promise.resolve().then(function again() { globalThis.late = 1;"
                            " Promise.resolve().then(again); }); for (;;) {}"));
        auto probed = f.hook(probe);
        ASSERT_TRUE(probed) << message_of(probed.error());
        EXPECT_EQ(probed->variables, (schema::TextMap{{"late", "undefined"}, {"left", "undefined"}, {"push", "false"}}));
    }
}

TEST(ScriptSandbox, HookVariablesMergeSetAndReturnedObject) {
    ScriptFixture f;
    auto hook = f.hook("mrv.setVar('a', 'x'); mrv.setVar('gone', 'y'); mrv.setVar('gone', undefined);"
                       " return { a: 'y', n: 1, none: null };");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->variables, (schema::TextMap{{"a", "y"}, {"n", "1"}}));
    for (const std::string ignored : {"return 5;", "return 'x';", "return [1];"}) {
        auto other = f.hook(ignored);
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->variables.empty()) << ignored;
    }
}

TEST(ScriptSandbox, FailuresKeepTheLoggedLines) {
    ScriptFixture f;
    auto hook = f.hook("mrv.log('a'); mrv.log('b'); throw new Error('boom');");
    ASSERT_FALSE(hook);
    const std::string text = message_of(hook.error());
    EXPECT_THAT(text, StartsWith("script failed: pre-request script: Error: boom"));
    EXPECT_THAT(text, ::testing::EndsWith(" (log: a | b)"));
}

TEST(ScriptSandbox, SyntaxErrorIsTheEnginesText) {
    ScriptFixture f;
    auto hook = f.hook("return )(;");
    ASSERT_FALSE(hook);
    EXPECT_THAT(message_of(hook.error()), StartsWith("script failed: SyntaxError"));
}

TEST(ScriptSandbox, EndlessLoopIsStoppedAtTheDeadlineWithItsLines) {
    // The second loop is stopped inside a promise job, where the stop surfaces as some other error.
    for (const char* loop : {"for (;;) {}", "for (;;) await Promise.resolve(1);"}) {
        ScriptFixture f(short_limits());
        const auto started = std::chrono::steady_clock::now();
        auto hook = f.hook(std::string("mrv.log('before'); ") + loop);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(hook) << loop;
        EXPECT_EQ(message_of(hook.error()), "script failed: pre-request script exceeded the 1s time limit (log: before)")
            << loop;
        EXPECT_LT(took, std::chrono::seconds(5)) << loop;
    }
}

TEST(ScriptSandbox, NativeCallsThatRunOnEndAtTheTimeLimitOnEveryRoad) {
    struct Road {
        const char* label;
        std::string (*wrap)(std::string_view);
        const char* prefix;
        const char* suffix;
    };
    const Road roads[] = {
        {"pre-request script", hook_wrapper, "", ""},
        {"script node", node_wrapper, "async function run(vars) { ", " }"},
    };
    ScriptLimits limits = short_limits();
    limits.time_limit = std::chrono::milliseconds(500);
    ScriptFixture f(limits);
    morvane::engine::testing::TestServer server;
    std::vector<std::string> calls = morvane::engine::testing::runaway_native_calls();
    calls.push_back("await fetch(" + Json(server.silent_origin() + "/").dump() + ");");
    for (const Road& road : roads) {
        for (const std::string& call : calls) {
            SCOPED_TRACE(std::string(road.label) + ": " + call);
            const std::string source = std::string("mrv.log('before'); ") + road.prefix + call + road.suffix;
            std::optional<Evaluation> out;
            morvane::engine::testing::run_send(f.io, f.engine.evaluate(road.wrap(source), road.label, {}), out);
            ASSERT_FALSE(out->outcome);
            EXPECT_EQ(message_of(out->outcome.error()),
                      std::string("script failed: ") + road.label + " exceeded the 0.5s time limit");
            EXPECT_EQ(out->logs, std::vector<std::string>{"before"});
            // The engine is left as it was: the next script runs as usual.
            auto next = f.hook("mrv.log(String(/^(a+)+$/.test('aaa')));");
            ASSERT_TRUE(next) << message_of(next.error());
            EXPECT_EQ(next->logs, std::vector<std::string>{"true"});
        }
    }
}

TEST(ScriptSandbox, NeverSettlingPromiseEndsAtTheTimeLimit) {
    ScriptFixture f(short_limits());
    auto hook = f.hook("mrv.log('waiting'); await new Promise(() => {});", {}, "post");
    ASSERT_FALSE(hook);
    EXPECT_EQ(message_of(hook.error()), "script failed: post-request script exceeded the 1s time limit (log: waiting)");
}

TEST(ScriptSandbox, MemoryLimitFailsTheScriptNotTheProcess) {
    ScriptLimits limits = short_limits();
    limits.memory_bytes = 8 * 1024 * 1024;
    ScriptFixture f(limits);
    // The second runs out while the engine builds the stack text of an error it is throwing. When
    // not even the error object fits, QuickJS throws null, which must still read as out of memory.
    const char* const cases[] = {"const a = []; for (;;) a.push(new Array(1000).fill(a.length));",
                                 "const a = []; for (;;) a.push('x'.repeat(1000) + a.length);"};
    for (const char* script : cases) {
        SCOPED_TRACE(script);
        auto hook = f.hook(script);
        ASSERT_FALSE(hook);
        const std::string message = message_of(hook.error());
        EXPECT_THAT(message, HasSubstr("out of memory"));
        auto next = f.hook("return { ok: 1 };");
        ASSERT_TRUE(next);
    }
}

// Each script goes through several times the limit in blocks it drops again, small and large,
// grown in place and moved: only what it holds at once counts.
TEST(ScriptSandbox, MemoryAScriptDropsServesItAgainWithinTheLimit) {
    ScriptLimits limits;
    limits.memory_bytes = 8 * 1024 * 1024;
    ScriptFixture f(limits);
    const char* const cases[] = {
        "let n = 0; for (let i = 0; i < 300; i++) { const a = []; for (let j = 0; j < 1000; j++) a.push({j, s: 'k' + j}); n += a.length; } return { n };",
        "let n = 0; for (let i = 0; i < 300; i++) n += ('y'.repeat(100000) + i).length; return { n };",
        "let n = 0; for (let i = 0; i < 100; i++) { let s = ''; for (let j = 0; j < 2000; j++) s += 'abcdefghij'; n += s.length; } return { n };",
        "let n = 0; for (let i = 0; i < 300; i++) { const b = new Uint8Array(50000 + i); b[b.length - 1] = 7; n += b[b.length - 1]; } return { n };",
    };
    for (const char* script : cases) {
        SCOPED_TRACE(script);
        auto hook = f.hook(script);
        ASSERT_TRUE(hook) << message_of(hook.error());
        EXPECT_EQ(hook->variables.size(), 1u);
    }
}

TEST(ScriptLog, LinesAreCappedAndCutOnCharacterBoundaries) {
    ScriptFixture f;
    auto hook = f.hook(
        "mrv.log(); mrv.log('a', {b: 1}, [2]); mrv.log('x'.repeat(5000)); mrv.log('x'.repeat(4095) + '\\u00e9');"
        " for (let i = 0; i < 600; i++) mrv.log('n' + i);");
    ASSERT_TRUE(hook);
    ASSERT_EQ(hook->logs.size(), 500u);
    EXPECT_EQ(hook->logs[0], "");
    EXPECT_EQ(hook->logs[1], R"(a {"b":1} [2])");
    EXPECT_EQ(hook->logs[2], std::string(4096, 'x'));
    EXPECT_EQ(hook->logs[3], std::string(4095, 'x'));
    EXPECT_EQ(hook->logs[499], "n495");
}

TEST(ScriptSandbox, RequestAndResponseReachTheLibrary) {
    ScriptFixture f;
    ScriptBindings bindings;
    bindings.request_json = R"({"method":"POST","body":"{\"k\":1}"})";
    bindings.response_json = R"({"status":201,"body":"{\"id\":9}"})";
    bindings.secrets = schema::TextMap{{"KEY", ""}};
    auto hook = f.hook("return { m: mrv.request.method, s: mrv.response.status, id: mrv.response.json().id,"
                       " k: mrv.secret('KEY') === '' };",
                       bindings, "post");
    ASSERT_TRUE(hook) << message_of(hook.error());
    EXPECT_EQ(hook->variables, (schema::TextMap{{"id", "9"}, {"k", "true"}, {"m", "POST"}, {"s", "201"}}));
    auto missing = f.hook("mrv.secret('NOPE');");
    ASSERT_FALSE(missing);
    EXPECT_THAT(message_of(missing.error()), HasSubstr("Error: missing secret: NOPE"));
}

// The library is loaded before a run's bindings exist, and a repeated hook runs from its kept
// compiled form: each run must still see its own bindings, and only them.
TEST(ScriptSandbox, ARepeatedHookSeesEachRunsOwnBindings) {
    ScriptFixture f;
    const std::string hook = "return { v: mrv.vars.n, e: mrv.env.n, local: vars.n, url: mrv.request ? mrv.request.url"
                             " : 'none', response: typeof mrv.response };";
    for (const std::string n : {"1", "2", ""}) {
        ScriptBindings bindings;
        if (!n.empty()) {
            bindings.variables = {{"n", n}};
            bindings.environment = {{"n", "env" + n}};
            bindings.request_json = R"({"url":"http://h/)" + n + "\"}";
        }
        auto ran = f.hook(hook, bindings);
        ASSERT_TRUE(ran) << message_of(ran.error());
        if (n.empty()) {
            EXPECT_EQ(ran->variables, (schema::TextMap{{"response", "undefined"}, {"url", "none"}}));
        } else {
            EXPECT_EQ(ran->variables, (schema::TextMap{{"e", "env" + n}, {"local", n}, {"response", "undefined"},
                                                       {"url", "http://h/" + n}, {"v", n}}));
        }
    }
}

// Pool threads wait a moment after each run for the next one. More runs at once than there are
// threads, then runs one after another and one after a pause, must each come back once, with
// their own bindings, whichever thread took them.
TEST(ScriptSandbox, RunsHandedToWaitingThreadsEachComeBackOnce) {
    ScriptFixture f;
    const std::string hook = hook_wrapper("return vars.n;");
    constexpr int at_once = 9;
    std::vector<std::optional<Evaluation>> answers(at_once);
    const auto run = [&](int i) {
        ScriptBindings bindings;
        bindings.variables = {{"n", std::to_string(i)}};
        boost::asio::co_spawn(f.io, engine::testing::store(f.engine.evaluate(hook, "pre-request script", std::move(bindings)),
                                                   answers[i]),
                              boost::asio::detached);
    };
    for (int i = 0; i < at_once; ++i) run(i);
    f.io.run();
    f.io.restart();
    for (int i = 0; i < at_once; ++i) {
        ASSERT_TRUE(answers[i] && answers[i]->outcome) << i;
        EXPECT_THAT(answers[i]->outcome.value(), HasSubstr("\"out\":\"" + std::to_string(i) + "\"")) << i;
    }
    for (int i = 0; i < 20; ++i) {
        if (i == 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past any thread's wait
        answers[0].reset();
        run(0);
        f.io.run();
        f.io.restart();
        ASSERT_TRUE(answers[0] && answers[0]->outcome) << i;
    }
}
