/*
 * Builds small chains of nodes as JSON, runs them through the engine and checks the variables,
 * failures, status and order of events that come back. chain_of turns the JSON into the schema
 * type, and the fixture's run() drives the engine on its own io_context while describe() turns the
 * events into the short strings kept in trace. A test then reads the returned ChainRun together
 * with trace, which holds the latest run until the next one clears it. The memory test and the
 * single-node test call the engine directly instead of going through run().
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <set>

#include <morvane/engine/chain/run.hpp>
#include <morvane/engine/scripting/script_engine.hpp>
#include <morvane/schema/record.hpp>

#include "support/child_peak.hpp"
#include "support/run_send.hpp"
#include "support/chain_json.hpp"
#include "support/test_server.hpp"

namespace morvane::engine::chain {
namespace {

using schema::Json;
using testing::TestServer;

// A compact trace of the events: "chain 3", "start a", "end a", "end a@1", "skip b", "+e1", "-e2", "done".
std::string describe(const ChainEvent& event) {
    // The branches are chosen at compile time by the event's type. The last else names no type, so
    // an event kind added to the variant without a branch of its own would be traced as "done".
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // Nodes outside a loop body carry no iteration and get no suffix; pass 0 is a real
            // value and gives "@0", so the optional is tested rather than the number.
            const auto at = [](const std::optional<std::int64_t>& i) { return i ? fmt::format("@{}", *i) : ""; };
            if constexpr (std::is_same_v<E, ChainEvent::ChainStarted>) return fmt::format("chain {}", e.total);
            else if constexpr (std::is_same_v<E, ChainEvent::NodeStarted>) return "start " + e.node_id + at(e.iteration);
            else if constexpr (std::is_same_v<E, ChainEvent::NodeFinished>)
                return (e.skipped ? "skip " : "end ") + e.node_id + at(e.iteration);
            else if constexpr (std::is_same_v<E, ChainEvent::EdgeActivated>) return "+" + e.edge_id;
            else if constexpr (std::is_same_v<E, ChainEvent::EdgePruned>) return "-" + e.edge_id;
            else return "done";
        },
        event.kind);
}

using testing::chain_edge;
using testing::chain_node;

// Goes through the schema reader, so a test's chain must be a valid document. A null settings
// argument leaves the key out altogether, which lets a test cover the defaults.
schema::Chain chain_of(Json nodes, Json edges = Json::array(), Json settings = nullptr) {
    Json doc = {{"formatVersion", 3}, {"name", "test"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
    if (!settings.is_null()) doc["settings"] = std::move(settings);
    auto chain = schema::read_json<schema::Chain>(doc);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. The caller gets an empty chain and the test is
    // already marked as failed.
    EXPECT_TRUE(chain.ok()) << (chain.ok() ? "" : chain.error().message);
    return chain.ok() ? std::move(chain).value() : schema::Chain{};
}

// Builds a GET step whose request is written inline, which is the form run() collects. A "request"
// key already in extra is replaced, while its other keys reach the node as given.
Json request_node(std::string id, std::string url, Json extra = Json::object()) {
    // The id is copied here because it is moved from on the next line; swapping the two steps
    // would leave the request without its name.
    extra["request"] = {{"inline", {{"name", id}, {"method", "GET"}, {"url", std::move(url)}}}};
    return chain_node(std::move(id), "request", std::move(extra));
}

// Shared setup for chain runs: one engine with scripting, one test server, and the trace of the
// latest run. gtest builds a new fixture for each test, so a changed step_delay_ms or a used
// server key does not carry over to the next one.
class ChainRunTest : public ::testing::Test {
protected:
    ChainRunTest() {
        EngineServices services;
        services.scripts = std::make_shared<scripting::ScriptEngine>(io.get_executor(), std::nullopt);
        engine = std::make_unique<Engine>(io.get_executor(), services);
    }

    // Runs the chain to its end before returning. The env map becomes the variables of an
    // environment named "selected", and a target, if given, is the node after which the main
    // region stops.
    ChainRun run(const schema::Chain& chain, schema::TextMap env = {}, std::optional<std::string> target = {}) {
        ResolvedRequests requests;
        // The engine takes the requests apart from the chain, keyed by node id, so the inline ones
        // are collected here. A request node without an inline request gets no entry.
        for (const schema::ChainNode& n : chain.nodes) {
            if (n.request && n.request->inlineRequest) requests.emplace(n.id, *n.request->inlineRequest);
        }
        // Tests that loop over cases call run() many times; without the clear, a search in trace
        // could find an event of an earlier case.
        trace.clear();
        // Stays empty until run_send stores the result, which also spares ChainRun from needing a
        // default value here. The dereference at the end relies on it having been filled.
        std::optional<ChainRun> out;
        testing::run_send(io,
                          engine->run_chain(chain, std::move(requests), schema::Environment{"selected", std::move(env)},
                                            ChainSendCtx{}, std::move(target), step_delay_ms,
                                            [this](ChainEvent e) { trace.push_back(describe(e)); }),
                          out);
        return std::move(*out);
    }

    std::vector<std::string> failure_messages(const ChainOutcome& outcome) {
        std::vector<std::string> out;
        for (const ChainFailure& f : outcome.failures) out.push_back(f.message);
        return out;
    }

    // Declared before the engine, which is built on its executor: members are destroyed in reverse
    // order, so the engine goes first and the io_context outlives it.
    boost::asio::io_context io;
    std::unique_ptr<Engine> engine;
    std::vector<std::string> trace;
    // Pause between steps, passed to each run. Zero means no pacing; the time budget test raises
    // it to use up a budget between two nodes.
    std::uint64_t step_delay_ms = 0;
    TestServer server;
};

// Each case is a chain of one node, so a variable that appears afterwards comes from that node or
// from the environment given to it.
TEST_F(ChainRunTest, EachKindProducesItsVariables) {
    struct Case {
        std::string name;
        Json node;
        schema::TextMap env;
        schema::TextMap expected;  // entries the run's variables must hold afterwards
    };
    // Values worth tracing: "{{a}} * 3" with a = 2 gives 6; in the set node, b is "{{a}}2" and
    // sees the a = 1 just written, giving 12; aggregate appends "abc" to [42] and leaves the 42 a
    // number. The script publishes both through setVar and through the keys of the object it
    // returns. The delay expects no variables, so its case checks that "1.5" does not fail the
    // run.
    const std::vector<Case> cases = {
        {"input default", chain_node("n", "input"), {}, {{"value", ""}}},
        {"input resolved", chain_node("n", "input", {{"config", {{"var", "u"}, {"value", "{{host}}/x"}}}}), {{"host", "h"}},
         {{"u", "h/x"}}},
        {"environment", chain_node("n", "environment", {{"config", {{"key", "baseUrl"}}}}), {{"baseUrl", "b"}},
         {{"baseUrl", "b"}}},
        {"math", chain_node("n", "math", {{"config", {{"expr", "{{a}} * 3"}}}}), {{"a", "2"}}, {{"result", "6"}}},
        {"transform trims", chain_node("n", "transform", {{"config", {{"expr", "  x  "}}}}), {}, {{"result", "x"}}},
        {"generator sequence", chain_node("n", "generator", {{"utility", {{"fn", "sequence"}, {"var", "s"}, {"args", {{"start", "5"}}}}}}),
         {}, {{"s", "5"}}},
        {"set sees earlier fields", chain_node("n", "set", {{"fields", Json::array({{{"var", "a"}, {"value", "1"}},
                                                                              {{"var", "b"}, {"value", "{{a}}2"}}})}}),
         {}, {{"a", "1"}, {"b", "12"}}},
        {"aggregate", chain_node("n", "aggregate", {{"config", {{"fromVar", "x"}, {"intoVar", "all"}}}}),
         {{"x", "abc"}, {"all", "[42]"}}, {{"all", R"([42,"abc"])"}}},
        {"script", chain_node("n", "script", {{"script", "async function run(vars) { mrv.setVar('t', 'set'); return {a: 1, b: vars.x}; }"}}),
         {{"x", "y"}}, {{"t", "set"}, {"a", "1"}, {"b", "y"}}},
        {"delay with a bad ms", chain_node("n", "delay", {{"config", {{"ms", "1.5"}}}}), {}, {}},
    };
    for (const Case& c : cases) {
        const ChainRun result = run(chain_of(Json::array({c.node})), c.env);
        // gtest evaluates the streamed text when the check fails, so error is dereferenced just
        // when it holds a value.
        EXPECT_FALSE(result.error) << c.name << ": " << result.error->display();
        EXPECT_EQ(result.outcome.status, RunStatus::Passed) << c.name << ": " << ::testing::PrintToString(failure_messages(result.outcome));
        for (const auto& [name, value] : c.expected) {
            // The placeholder keeps a missing variable from throwing out of at(), so the remaining
            // cases still run and the message tells absent from empty.
            EXPECT_EQ(result.outcome.variables.count(name) ? result.outcome.variables.at(name) : "<absent>", value)
                << c.name << " " << name;
        }
    }
}

// The expression "abc" has nothing to compute. With no error policy and no error edge, the failure
// becomes the error of the run itself, and its text must carry both the node id and the
// expression.
TEST_F(ChainRunTest, MathThatDoesNotEvaluateNamesTheNodeAndTheExpression) {
    const ChainRun result = run(chain_of(Json::array({chain_node("calc", "math", {{"config", {{"expr", "abc"}}}})})));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->display(), "extraction failed: math node 'calc': cannot evaluate 'abc'");
    EXPECT_EQ(result.outcome.status, RunStatus::Failed);
}

TEST_F(ChainRunTest, RequestNodeRetriesAndExtracts) {
    const Json extract = Json::array({{{"var", "attempt"}, {"from", "body"}, {"path", "attempt"}}});
    // The server drops two answers and serves the third, so the extracted attempt number is 3. Two
    // retries allow three attempts, enough even if each drop costs one whole attempt.
    const ChainRun passed = run(chain_of(Json::array({request_node(
        "fetch", server.url("/flaky/retry?fails=2"), {{"extract", extract}, {"ports", {{"retry", 2}}}})})));
    ASSERT_FALSE(passed.error) << passed.error->display();
    EXPECT_EQ(passed.outcome.variables.at("attempt"), "3");
    ASSERT_EQ(passed.outcome.nodes.size(), 1u);
    // The flag tells a success that needed retries from one at the first try; the second half of
    // the test shows that a node which used up its retries without success leaves it false.
    EXPECT_TRUE(passed.outcome.nodes[0].retried);
    EXPECT_EQ(passed.outcome.nodes[0].response->status, 200);

    // Too few attempts: the last transport error is the node's. libcurl itself retries once when a
    // reused connection dies unanswered, so each attempt may use two of the dropped answers.
    const ChainRun short_of = run(chain_of(Json::array({request_node(
        "fetch", server.url("/flaky/short?fails=4"), {{"extract", extract}, {"ports", {{"retry", 1}}}})})));
    ASSERT_TRUE(short_of.error);
    EXPECT_TRUE(short_of.error->is<EngineError::Http>()) << short_of.error->display();
    EXPECT_FALSE(short_of.outcome.nodes.at(0).retried);
}

TEST_F(ChainRunTest, RequestStepsJudgeTheirResponseByTheRequestsOwnTests) {
    // Each case asks a key of its own, which answers its first request with attempt 1.
    const auto with_tests = [&](Json tests, std::size_t key) {
        // The key goes into the path, and the server counts per key. With a shared key the second
        // case would see attempt 2, and its attempt_two check would pass.
        Json node = request_node("get", server.url(fmt::format("/flaky/tests-{}", key)));
        node["request"]["inline"]["tests"] = std::move(tests);
        return node;
    };
    const Json status_ok = {{"source", "status"}, {"op", "eq"}, {"expected", "200"}};
    // Meant to fail: the first answer for a fresh key reports attempt 1, so this check yields
    // expected "2", got "1".
    const Json attempt_two = {{"source", "body"}, {"path", "attempt"}, {"op", "eq"}, {"expected", "2"}};
    const Json status_created = {{"source", "status"}, {"op", "eq"}, {"expected", "201"}};
    struct Case {
        std::string name;
        Json tests;
        std::optional<std::string> failure;  // the run's one failure, at the request step
    };
    // The failure texts of one step are joined with "; " in the order the tests are listed, and
    // passing tests add nothing to the message.
    const std::vector<Case> cases = {
        {"every test passes", Json::array({status_ok}), std::nullopt},
        {"one of two fails", Json::array({status_ok, attempt_two}), R"(body.attempt: expected "2", got "1")"},
        {"each failure is named", Json::array({attempt_two, status_created}),
         R"(body.attempt: expected "2", got "1"; status: expected "201", got "200")"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ChainRun result = run(chain_of(Json::array({with_tests(c.tests, i), chain_node("after", "merge")}),
                                             Json::array({chain_edge("e1", "get", "after")})));
        EXPECT_FALSE(result.error) << c.name;
        EXPECT_EQ(result.outcome.status, c.failure ? RunStatus::Failed : RunStatus::Passed) << c.name;
        ASSERT_EQ(result.outcome.failures.size(), c.failure ? 1u : 0u) << c.name;
        // A failed test fails the step but not the send: the run goes on past it.
        EXPECT_NE(std::find(trace.begin(), trace.end(), "end after"), trace.end()) << c.name;
        const NodeOutcome& step = result.outcome.nodes.at(0);
        // Passing tests are recorded as well as failing ones, so the count matches the tests given
        // and not the number of failures.
        EXPECT_EQ(step.assertions.size(), c.tests.size()) << c.name;
        EXPECT_EQ(step.response->status, 200) << c.name;
        if (!c.failure) continue;
        EXPECT_EQ(result.outcome.failures[0].node_id, "get") << c.name;
        EXPECT_EQ(result.outcome.failures[0].message, *c.failure) << c.name;
        // The step's own error and the run's failure entry must carry the same text, so a report
        // can use either.
        EXPECT_EQ(step.error, c.failure) << c.name;
    }
}

TEST_F(ChainRunTest, AssertNodesTakeTheirPassOrFailPort) {
    // Both nodes share the id "check", so the same edges fit either; they differ in the expected
    // status, 200 against 404, while the server answers 200.
    const Json assert_ok = chain_node("check", "assert", {{"assertions", Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "200"}}})}});
    const Json assert_bad = chain_node("check", "assert", {{"assertions", Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "404"}}})}});
    // The edge leaves by the port the outcome should choose. If the assert node took the other
    // port, "after" would be skipped and the search for "end after" would fail.
    for (const auto& [check, port] : {std::pair{assert_ok, "pass"}, std::pair{assert_bad, "fail"}}) {
        const ChainRun result = run(chain_of(Json::array({request_node("get", server.url("/hello")), check,
                                                          chain_node("after", "merge")}),
                                             Json::array({chain_edge("e1", "get", "check"), chain_edge("e2", "check", "after", port)})));
        EXPECT_FALSE(result.error);
        EXPECT_EQ(trace.back(), "done");
        EXPECT_NE(std::find(trace.begin(), trace.end(), "end after"), trace.end()) << port;
        // A connected fail port lets the run go on without an error, yet the status still reports
        // Failed. port is a char pointer, so it is made a string to compare text rather than
        // addresses.
        EXPECT_EQ(result.outcome.status, std::string(port) == "pass" ? RunStatus::Passed : RunStatus::Failed);
    }

    // Both requests feed the same assert node, so there is no single response to judge. The node
    // fails and names both candidates instead of choosing one.
    const ChainRun ambiguous = run(chain_of(
        Json::array({request_node("a", server.url("/hello")), request_node("b", server.url("/hello")), assert_ok}),
        Json::array({chain_edge("e1", "a", "check"), chain_edge("e2", "b", "check")})));
    ASSERT_EQ(ambiguous.outcome.failures.size(), 1u);
    EXPECT_EQ(ambiguous.outcome.failures[0].message,
              "assert node 'check' is downstream of 2 request nodes (a, b) — it cannot know which response to check. "
              "Give each request its own assert node, or move this one onto a single branch");
    EXPECT_TRUE(ambiguous.outcome.failures[0].handled);
}

// Checks the whole event order, since a listener sees the run through these events alone. The
// condition takes "true", so b runs and c is skipped, and d runs because one of its two incoming
// edges is active.
TEST_F(ChainRunTest, DiamondWithPrunedBranchLoopAndTeardownEmitsInOrder) {
    const schema::Chain chain = chain_of(
        Json::array({chain_node("a", "condition", {{"config", {{"expr", "1 == 1"}}}}), chain_node("b", "input"), chain_node("c", "input"),
                     chain_node("d", "merge"), chain_node("loop", "loop", {{"config", {{"count", "3"}}}}),
                     chain_node("body", "math", {{"config", {{"expr", "{{index}} + 1"}}}}),
                     chain_node("z", "input", {{"region", "teardown"}})}),
        Json::array({chain_edge("e1", "a", "b", "true"), chain_edge("e2", "a", "c", "false"), chain_edge("e3", "b", "d"),
                     chain_edge("e4", "c", "d"), chain_edge("e5", "d", "loop"), chain_edge("e6", "loop", "body", "body")}));
    const ChainRun result = run(chain);
    ASSERT_FALSE(result.error) << result.error->display();
    // Points easy to miss: the total of 7 counts the loop body and teardown nodes too; a skipped
    // node has no start event; the body edge e6 gives no event of its own; and the loop's end
    // comes after its last pass.
    const std::vector<std::string> expected = {
        "chain 7", "start a", "end a", "+e1", "-e2", "start b", "end b", "+e3", "skip c", "-e4", "start d", "end d",
        "+e5", "start loop", "start body@0", "end body@0", "start body@1", "end body@1", "start body@2",
        "end body@2", "end loop", "start z", "end z", "done"};
    EXPECT_EQ(trace, expected);
    // Variables set in a body outlive the loop. The last pass has index 2, so the math node leaves
    // 2 + 1 = 3.
    EXPECT_EQ(result.outcome.variables.at("result"), "3");
    EXPECT_EQ(result.outcome.variables.at("index"), "2");
    EXPECT_EQ(result.outcome.nodes.back().region, schema::ChainRegion::Teardown);
}

// One request and one status check per pass, both inside the body. The request is at index 1 of
// the nodes, which the memory test relies on when it takes the request from there.
schema::Chain loop_over(const std::string& url, int passes) {
    return chain_of(Json::array({chain_node("loop", "loop", {{"config", {{"count", std::to_string(passes)}}}}),
                                 request_node("fetch", url), chain_node("check", "assert",
                                 {{"assertions", Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "200"}}})}})}),
                    Json::array({chain_edge("e1", "loop", "fetch", "body"), chain_edge("e2", "fetch", "check")}));
}

// A loop kept every pass's whole reply until the run ended: 1,000 passes over 1 MB took 2.1 GB.
// Each node's latest outcome stays whole; the report keeps the beginning of the earlier ones.
TEST_F(ChainRunTest, ALoopKeepsEachNodesLatestReplyWholeAndCutsTheEarlierOnes) {
    TestServer server;
    const ChainRun result = run(loop_over(server.url("/large?bytes=5000"), 3));
    ASSERT_FALSE(result.error) << result.error->display();
    // Pairs the size of the body still held with the full size noted when it was cut. The second
    // value is empty for a body that was never cut.
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> fetched;
    for (const NodeOutcome& node : result.outcome.nodes) {
        // The checks must pass in each pass, including those whose reply is cut by the end of the
        // run.
        if (node.node_id == "check") {
            ASSERT_EQ(node.assertions.size(), 1u);
            EXPECT_TRUE(node.assertions[0].passed) << node.assertions[0].message.value_or("");
        }
        if (node.node_id != "fetch") continue;
        ASSERT_TRUE(node.response);
        fetched.emplace_back(node.response->body.size(), node.cut_body_bytes);
    }
    // Of three passes, the first two end as earlier outcomes: they hold earlier_outcome_bytes of
    // the body and note the original 5000. The third is the node's latest, keeps all 5000 and has
    // no cut size.
    const std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> expected = {
        {earlier_outcome_bytes, 5000}, {earlier_outcome_bytes, 5000}, {5000, std::nullopt}};
    EXPECT_EQ(fetched, expected);
    EXPECT_EQ(result.outcome.status, RunStatus::Passed);
}

TEST(ChainRunMemory, AThousandPassesOverAMegabyteReplyStayWithinAFewReplies) {
    TestServer server;
    // Measured in a child process so that memory used by other tests and by the server here does
    // not count towards the peak. The child gets just the URL and builds its own io_context and
    // engine.
    const auto peak = testing::run_in_child(server.url("/large?bytes=1000000"), [](const std::string& url) {
        boost::asio::io_context io;
        Engine engine(io.get_executor());
        std::optional<ChainRun> out;
        // Bypasses the fixture, so the request map is written by hand; it takes the request from a
        // second, one-pass chain because the definition does not depend on the number of passes.
        testing::run_send(io, engine.run_chain(loop_over(url, 1000), {{"fetch", *loop_over(url, 1).nodes[1].request->inlineRequest}},
                                               schema::Environment{"selected", {}}, ChainSendCtx{}, std::nullopt, 0, {}),
                          out);
        std::size_t passed = 0;
        // The && reads assertions for check nodes alone; at(0) would throw on a node that has
        // none. Each pass adds one, so a full run counts 1000.
        for (const NodeOutcome& node : out->outcome.nodes) passed += node.node_id == "check" && node.assertions.at(0).passed;
        // Becomes the child's result: a run that ended early would use little memory, so it must
        // fail here and not count as a low peak.
        return !out->error && passed == 1000 ? 0 : 1;
    });
#if defined(__SANITIZE_ADDRESS__)
    // The run must still pass; the address sanitizer's own memory makes the peak no measure of it.
    ASSERT_TRUE(peak.exited && peak.code == 0);
    GTEST_SKIP() << "the address sanitizer's own memory makes the peak no measure of the run";
#endif
    testing::expect_done_within(peak, 48 * 1024);
}

// Covers what happens after a loop: the body runs once per item of xs, then the "done" edge leads
// on to the router, with x still holding the last item.
TEST_F(ChainRunTest, ListLoopSetsItemAndRouterPicksTheFirstMatchingRule) {
    const schema::Chain chain = chain_of(
        Json::array({chain_node("loop", "loop", {{"config", {{"mode", "list"}, {"listVar", "xs"}, {"itemVar", "x"}}}}),
                     chain_node("agg", "aggregate", {{"config", {{"fromVar", "x"}, {"intoVar", "seen"}}}}),
                     chain_node("route", "router", {{"rules", Json::array({{{"expr", "{{x}} == b"}, {"port", "one"}},
                                                                     {{"expr", ""}, {"port", "two"}}})}}),
                     chain_node("split", "split"), chain_node("end", "input", {{"config", {{"var", "last"}, {"value", "{{x}}"}}}})}),
        Json::array({chain_edge("e1", "loop", "agg", "body"), chain_edge("e2", "loop", "route", "done"),
                     chain_edge("e3", "route", "split", "two"), chain_edge("e4", "split", "end")}));
    const ChainRun result = run(chain, {{"xs", R"(["a", "b", "c"])"}});
    ASSERT_FALSE(result.error) << result.error->display();
    // No variable "seen" exists at first, so aggregate starts a new array and adds one item per
    // pass. The text is written anew, hence no spaces after the commas as in the input.
    EXPECT_EQ(result.outcome.variables.at("seen"), R"(["a","b","c"])");
    EXPECT_EQ(result.outcome.variables.at("last"), "c");  // c == b fails, the blank rule matches
}

// The body is a line of 11 nodes, n0 to n10, so 1000 passes would need 11,000 body steps. The loop
// is finite, but it must still end on the budget.
TEST_F(ChainRunTest, StepBudgetEndsARunawayLoop) {
    Json nodes = Json::array({chain_node("loop", "loop", {{"config", {{"count", "1000"}}}})});
    Json edges = Json::array({chain_edge("b", "loop", "n0", "body")});
    for (int i = 0; i < 11; ++i) {
        nodes.push_back(chain_node(fmt::format("n{}", i), "merge"));
        // n0 is entered by the loop's body edge, so the links between neighbours start at n1.
        if (i > 0) edges.push_back(chain_edge(fmt::format("e{}", i), fmt::format("n{}", i - 1), fmt::format("n{}", i)));
    }
    const ChainRun result = run(chain_of(nodes, edges));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->display(),
              "extraction failed: chain exceeded the maximum step budget (possible runaway graph)");
    EXPECT_EQ(result.outcome.nodes.back().node_id, "n0");
    // Passes 0 to 908 make 909 × 11 = 9,999 body steps, and the loop node's own step brings that
    // to 10,000. The next node, n0 of pass 909, is where the run stops.
    EXPECT_EQ(result.outcome.nodes.back().iteration, 909);
    EXPECT_EQ(result.outcome.status, RunStatus::Failed);
}

TEST_F(ChainRunTest, TimeBudgetCancelsTheRequestInFlightAndStopsLaterNodes) {
    // The silent server would leave the request hanging. Its onError is "continue", and the run
    // must still end with an error: the chain's time budget is not something a node's policy can
    // catch.
    const schema::Chain hangs = chain_of(
        Json::array({request_node("wait", server.silent_origin() + "/x", {{"onError", "continue"}}),
                     chain_node("cleanup", "input", {{"region", "teardown"}})}),
        Json::array(), {{"timeoutMs", 200}});
    const auto start = std::chrono::steady_clock::now();
    const ChainRun running = run(hangs);
    // A wide margin over the 200 ms budget for slow machines, yet small enough to show that the
    // request was cancelled and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(running.error);
    EXPECT_EQ(running.error->display(),
              "timed out: the chain's time budget ran out while node 'wait' was running; the in-flight request was "
              "cancelled");
    EXPECT_EQ(running.outcome.status, RunStatus::TimedOut);
    EXPECT_EQ(trace.at(trace.size() - 2), "end cleanup");  // teardown still runs

    // Pacing runs outside the budget's watch, so the next node finds the budget spent.
    step_delay_ms = 150;
    // The 150 ms pause alone exceeds the 100 ms budget, so the time runs out between the nodes
    // whatever the speed of the machine.
    const ChainRun before = run(chain_of(Json::array({chain_node("a", "loop", {{"config", {{"count", "0"}}}}), chain_node("b", "input")}),
                                         Json::array({chain_edge("e1", "a", "b", "done")}), {{"timeoutMs", 100}}));
    ASSERT_TRUE(before.error);
    EXPECT_EQ(before.error->display(), "timed out: the chain's time budget ran out before node 'b' started");
    // b has an end without a start: it is reported as finished with the failure but never began. A
    // listener must not count on the two events coming in pairs.
    EXPECT_EQ(trace, (std::vector<std::string>{"chain 2", "start a", "end a", "+e1", "end b", "done"}));
}

// The chain's policy applies when the node has none of its own, and an error edge catches the
// failure even where the node says "abort".
TEST_F(ChainRunTest, ErrorPolicyDecidesWhatIsCaught) {
    struct Case {
        std::optional<std::string> node_policy;
        std::optional<std::string> chain_policy;
        bool error_edge;
        bool caught;
    };
    // The columns are the node's policy, the chain's policy, whether an error edge exists, and
    // whether the failure is caught. The first row shows the default: with nothing set, the
    // failure ends the run.
    const std::vector<Case> cases = {
        {{}, {}, false, false},          {"continue", {}, false, true},      {"continue", "abort", false, true},
        {"abort", "continue", false, false}, {{}, "continue", false, true}, {"abort", {}, true, true},
    };
    for (const Case& c : cases) {
        Json failing = chain_node("bad", "math", {{"config", {{"expr", "x"}}}});
        if (c.node_policy) failing["onError"] = *c.node_policy;
        Json edges = Json::array({chain_edge("ok", "bad", "next")});
        if (c.error_edge) edges.push_back(chain_edge("err", "bad", "handler", "error"));
        Json settings = c.chain_policy ? Json{{"onError", *c.chain_policy}} : Json(nullptr);
        const ChainRun result = run(
            chain_of(Json::array({failing, chain_node("next", "input"), chain_node("handler", "input", {{"config", {{"var", "h"}, {"value", "{{error}}"}}}})}),
                     edges, settings));
        const std::string label = fmt::format("{}/{}/{}", c.node_policy.value_or("-"), c.chain_policy.value_or("-"), c.error_edge);
        EXPECT_EQ(!result.error, c.caught) << label;
        ASSERT_FALSE(result.outcome.failures.empty()) << label;
        // Caught or not, the failure is listed and the status is Failed. Catching changes the
        // handled flag and whether the run goes on, not the verdict.
        EXPECT_EQ(result.outcome.failures[0].handled, c.caught) << label;
        EXPECT_EQ(result.outcome.status, RunStatus::Failed) << label;
        if (c.caught) {
            // A caught failure publishes its text as the variable "error", which the handler node
            // copies into h.
            EXPECT_EQ(result.outcome.variables.at("error"), "extraction failed: math node 'bad': cannot evaluate 'x'");
            // Even under "continue", the failed node's ordinary edge is pruned and not followed.
            EXPECT_NE(std::find(trace.begin(), trace.end(), "-ok"), trace.end()) << label;
        }
        // Without the error edge the handler is not connected to the failing node, so nothing
        // fixes what h holds in those cases.
        if (c.error_edge) {
            EXPECT_EQ(result.outcome.variables.at("h"), result.outcome.variables.at("error"));
        }
    }
}

// b and c wait for each other, and d waits for c, so none can start while a runs as usual. The run
// has no error, but each node left over becomes a failure, with d worded differently because it is
// not on the cycle itself.
TEST_F(ChainRunTest, NodesOnACycleAreReportedAsFailures) {
    const ChainRun result = run(chain_of(Json::array({chain_node("a", "input"), chain_node("b", "input"), chain_node("c", "input"), chain_node("d", "input")}),
                                         Json::array({chain_edge("e1", "a", "b"), chain_edge("e2", "b", "c"), chain_edge("e3", "c", "b"),
                                                      chain_edge("e4", "c", "d")})));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.outcome.status, RunStatus::Failed);
    EXPECT_EQ(failure_messages(result.outcome),
              (std::vector<std::string>{"node 'b' never ran: it sits on a cycle; repeat steps with a loop node",
                                        "node 'c' never ran: it sits on a cycle; repeat steps with a loop node",
                                        "node 'd' never ran: it waits below a cycle; repeat steps with a loop node"}));
}

// Shapes generated by tools: each run must cost near-linear work in nodes plus edges (plus the
// steps and passes it takes), and name each node it could not run once.
TEST_F(ChainRunTest, LargeCyclesAndNestedLoopsCostLinearWorkAndAreNamedOnce) {
    // Links node i to node i + 1, with the remainder closing the circle: for size 50, r49 leads
    // back to r0. Each node then waits for its predecessor and none can start.
    const auto ring = [](Json& nodes, Json& edges, const std::string& prefix, int size) {
        for (int i = 0; i < size; ++i) {
            nodes.push_back(chain_node(fmt::format("{}{}", prefix, i), "merge"));
            edges.push_back(chain_edge(fmt::format("{}e{}", prefix, i), fmt::format("{}{}", prefix, i),
                                       fmt::format("{}{}", prefix, (i + 1) % size)));
        }
    };
    const auto loop = [](const std::string& id, int count) {
        return chain_node(id, "loop", {{"config", {{"count", std::to_string(count)}}}});
    };
    struct Case {
        std::string name;
        Json nodes = Json::array();
        Json edges = Json::array();
        std::size_t on_cycle = 0;     // failure entries "sits on a cycle"
        std::size_t below = 0;        // failure entries "waits below a cycle"
        std::uint64_t passes = 0;     // loop passes the run takes, at most
        bool step_budget = false;     // the run ends on the step budget
        std::vector<std::string> ran; // nodes that must have finished
    };
    std::vector<Case> cases;
    {
        Case c;
        c.name = "ring of 10000";
        // Walking the whole graph again for each node would take 10,000 × 20,000 = 200 million
        // visits, far beyond the bound checked below.
        ring(c.nodes, c.edges, "r", 10000);
        c.on_cycle = 10000;
        cases.push_back(std::move(c));
    }
    {
        // Each level's pass skips the levels below the one that ran, so the step budget ends it.
        Case c;
        c.name = "3000 nested loops";
        for (int i = 0; i < 3000; ++i) {
            c.nodes.push_back(loop(fmt::format("l{}", i), 1));
            if (i > 0) c.edges.push_back(chain_edge(fmt::format("b{}", i), fmt::format("l{}", i - 1), fmt::format("l{}", i), "body"));
        }
        // Each loop has a count of 1 and is entered at most once, so 3000 is an upper limit even
        // though the budget stops the run sooner.
        c.passes = 3000;
        c.step_budget = true;
        cases.push_back(std::move(c));
    }
    {
        Case c;
        c.name = "1000 passes over a ring of 50";
        c.nodes.push_back(loop("loop", 1000));
        // The body edge enters at r0, and all 50 ring nodes are reached from there. They are
        // blocked again in each of the 1000 passes, but the report must name them once.
        c.edges.push_back(chain_edge("b", "loop", "r0", "body"));
        ring(c.nodes, c.edges, "r", 50);
        c.on_cycle = 50;
        c.passes = 1000;
        cases.push_back(std::move(c));
    }
    {
        Case c;
        c.name = "a ring in a loop in a loop, with a node below it";
        // "after" hangs on r7, so it is part of the inner body and waits below the cycle, while
        // the 50 ring nodes sit on it.
        c.nodes = Json::array({loop("outer", 3), loop("inner", 1000), chain_node("after", "merge")});
        c.edges = Json::array({chain_edge("b1", "outer", "inner", "body"), chain_edge("b2", "inner", "r0", "body"),
                               chain_edge("x", "r7", "after")});
        ring(c.nodes, c.edges, "r", 50);
        c.on_cycle = 50;
        c.below = 1;
        // The outer loop makes 3 passes, and each runs the inner loop's 1000, so 3 + 3000 = 3003
        // in all.
        c.passes = 3 + 3 * 1000;
        cases.push_back(std::move(c));
    }
    {
        Case c;
        c.name = "a lone node beside a cycle";
        c.nodes = Json::array({chain_node("lone", "input"), chain_node("a", "merge"), chain_node("b", "merge")});
        c.edges = Json::array({chain_edge("e1", "a", "b"), chain_edge("e2", "b", "a")});
        c.on_cycle = 2;
        // The cycle beside it must not keep an unconnected node from running.
        c.ran = {"lone"};
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        const std::size_t nodes = c.nodes.size(), edges = c.edges.size();
        const ChainRun result = run(chain_of(c.nodes, c.edges));
        EXPECT_EQ(result.error.has_value(), c.step_budget) << c.name;
        EXPECT_EQ(result.outcome.status, RunStatus::Failed) << c.name;
        std::size_t on_cycle = 0, below = 0, budget = 0;
        std::set<std::string> named;
        for (const ChainFailure& f : result.outcome.failures) {
            on_cycle += f.message.ends_with("sits on a cycle; repeat steps with a loop node") ? 1 : 0;
            below += f.message.ends_with("waits below a cycle; repeat steps with a loop node") ? 1 : 0;
            budget += f.message.ends_with("chain exceeded the maximum step budget (possible runaway graph)") ? 1 : 0;
            // insert reports false for an id already in the set, which catches a node named twice
            // even when the totals happen to agree.
            EXPECT_TRUE(named.insert(f.node_id).second) << c.name << ": " << f.node_id << " named twice";
        }
        EXPECT_EQ(on_cycle, c.on_cycle) << c.name;
        EXPECT_EQ(below, c.below) << c.name;
        EXPECT_EQ(budget, c.step_budget ? 1u : 0u) << c.name;
        // The three known kinds must account for the whole list, so a failure with any other
        // wording is caught here.
        EXPECT_EQ(result.outcome.failures.size(), on_cycle + below + budget) << c.name;
        for (const std::string& id : c.ran) {
            EXPECT_NE(std::find(trace.begin(), trace.end(), "end " + id), trace.end()) << c.name << " " << id;
        }
        // graph_visits counts work rather than time, which keeps the check independent of the
        // machine. The factor 16 leaves room for several walks per element but not for a product
        // of nodes and edges.
        const std::uint64_t bound = 16 * (nodes + edges + c.passes + max_steps);
        EXPECT_LE(result.outcome.graph_visits, bound) << c.name;
    }
}

// A body entered from beside its loop node is still the nodes the loop's "body" edges reach.
TEST_F(ChainRunTest, ABodyEnteredFromTheSideRunsInEachPass) {
    const ChainRun result = run(chain_of(
        Json::array({chain_node("l", "loop", {{"config", {{"count", "2"}}}}), chain_node("m", "input"),
                     chain_node("x", "input"), chain_node("y", "merge")}),
        Json::array({chain_edge("b", "l", "x", "body"), chain_edge("e1", "x", "y"), chain_edge("e2", "m", "y")})));
    ASSERT_FALSE(result.error) << result.error->display();
    EXPECT_EQ(trace, (std::vector<std::string>{"chain 4", "start l", "start x@0", "end x@0", "+e1", "start y@0",
                                               "end y@0", "start x@1", "end x@1", "+e1", "start y@1", "end y@1",
                                               "end l", "start m", "end m", "done"}));
    EXPECT_EQ(result.outcome.status, RunStatus::Passed);
}

// With "a" as the target, its outgoing edge is still reported, but b is neither started nor
// skipped. The total stays 2 because it counts the chain's nodes, not those that will run.
TEST_F(ChainRunTest, TargetNodeStopsTheMainRegion) {
    const ChainRun result = run(chain_of(Json::array({chain_node("a", "input"), chain_node("b", "input", {{"config", {{"var", "b"}}}})}),
                                         Json::array({chain_edge("e1", "a", "b")})),
                                {}, "a");
    EXPECT_FALSE(result.error);
    EXPECT_EQ(trace, (std::vector<std::string>{"chain 2", "start a", "end a", "+e1", "done"}));
}

// Inputs are set in order, so b can use the a before it: "{{a}}-y" becomes "x-y". Outputs then
// replace what the node publishes: auth is built from token, and token itself does not reach the
// run's variables.
TEST_F(ChainRunTest, PortsShapeWhatANodePublishes) {
    const ChainRun result = run(chain_of(Json::array({chain_node(
        "n", "input",
        {{"config", {{"var", "token"}, {"value", "t1"}}},
         {"ports", {{"inputs", Json::array({{{"var", "a"}, {"from", "x"}}, {{"var", "b"}, {"from", "{{a}}-y"}}})},
                    {"outputs", Json::array({{{"var", "auth"}, {"from", "Bearer {{token}}"}}})}}}})})));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.outcome.variables.at("b"), "x-y");
    EXPECT_EQ(result.outcome.variables.at("auth"), "Bearer t1");
    EXPECT_FALSE(result.outcome.variables.contains("token"));
    // produced lists the outputs alone; the input variables a and b are not part of it, although b
    // is among the run's variables.
    EXPECT_EQ(result.outcome.nodes.at(0).produced, (schema::TextMap{{"auth", "Bearer t1"}}));
}

// Runs one node without a chain around it, so there is no "chain" or "done" event. The region is
// taken from the node itself, here teardown.
TEST_F(ChainRunTest, SingleNodeRunsAloneWithItsTwoEvents) {
    const schema::Chain chain = chain_of(Json::array({chain_node("m", "math", {{"config", {{"expr", "{{a}} * 3"}}}, {"region", "teardown"}})}));
    std::optional<EngineResult<NodeOutcome>> out;
    trace.clear();
    testing::run_send(io,
                      engine->run_chain_node(chain.nodes[0], std::nullopt, "selected", {{"a", "2"}}, ChainSendCtx{},
                                             [this](ChainEvent e) { trace.push_back(describe(e)); }),
                      out);
    // Two layers to check: whether the call delivered a result at all, and whether that result is
    // a value and not an error.
    ASSERT_TRUE(out && out->ok());
    EXPECT_EQ(out->value().produced, (schema::TextMap{{"result", "6"}}));
    EXPECT_EQ(out->value().region, schema::ChainRegion::Teardown);
    EXPECT_EQ(trace, (std::vector<std::string>{"start m", "end m"}));
}

}  // namespace
}  // namespace morvane::engine::chain
