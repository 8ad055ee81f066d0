/*
 * Sends requests that name secrets alone, as a chain step and as a pipeline step, and checks that
 * the three behave alike. Each test stores its secrets under a project id, then for each case
 * writes a collection file with the request and a one-step pipeline, and loops over the roads,
 * which pair a command with its arguments. The first test looks at what the server received, the
 * second at the outcome of the request's own test. Secrets and file must be in place before that
 * loop, since the chain and the pipeline are given only a path and names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>
#include <vector>

#include "support/harness.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;

// The three roads a saved request named "login" in `file` is sent by: alone (its arguments
// `alone`), as the one step of a chain and as the one step of the file's pipeline "flow".
std::vector<std::tuple<const char*, const char*, Json>> roads(const Json& alone, const fs::path& project,
                                                              const std::string& file, const std::string& project_id) {
    // The step points at the saved file and the request's name and carries no auth or headers, so
    // what the chain sends has to come from the file.
    const Json node = {{"id", "login"}, {"type", "request"}, {"position", {{"x", 0}, {"y", 0}}},
                       {"request", {{"collection", (project / file).string()}, {"name", "login"}}}};
    const Json chain = {{"chain", {{"formatVersion", 3}, {"name", "c"}, {"nodes", {node}}, {"edges", Json::array()}}},
                        {"envVariables", Json::object()}, {"onlyTarget", false},
                        {"workspaceDir", project.string()}, {"projectId", project_id}};
    const Json pipeline = {{"collectionPath", (project / file).string()}, {"pipelineName", "flow"},
                           {"envVariables", Json::object()}, {"workspaceDir", project.string()}, {"projectId", project_id}};
    // The labels serve the failure messages, but the second test also compares with "a chain
    // step", so a label changed here must be changed there too.
    return {{"alone", "send_request", alone}, {"a chain step", "run_chain", chain}, {"a pipeline step", "run_pipeline", pipeline}};
}

// A request reads the same secrets whichever road sends it: alone, as a chain step and as a
// pipeline step, each of its inline auth's secrets reaches the wire.
TEST(RequestSecrets, ARequestSendsItsSecretsAloneInAChainAndInAPipeline) {
    TestServer server;
    testing::TestApp app;
    const fs::path project = testing::scratch_dir("request-secrets");
    testing::scratch_data_dir();
    const std::string project_id = "request-secrets-" + project.filename().string();
    for (const auto& [name, value] : {std::pair{"imported-token", "tok-1"}, {"imported-key", "key-2"}, {"imported-pass", "pw-3"}}) {
        auto set = app("secret_set", {{"projectId", project_id}, {"key", name}, {"value", value}, {"keychain", false}}).reply;
        ASSERT_TRUE(set.ok) << set.error;
    }

    // HOW THE REQUEST READS ITS SECRETS | ITS AUTH AND HEADERS | WHAT THE WIRE MUST CARRY
    const struct {
        const char* what;
        Json auth;
        Json headers;
        std::vector<std::string> sent;
    } cases[] = {
        {"its inline scheme", {{"inline", {{"scheme", "bearer"}, {"valueRef", "imported-token"}}}}, Json::object(),
         {"Authorization: Bearer tok-1"}},
        {"a header its inline auth names",
         {{"inline", {{"scheme", "bearer"}, {"valueRef", ""}, {"secretRefs", {"imported-key"}}}}},
         {{"X-Api-Key", "{{imported-key}}"}}, {"X-Api-Key: key-2"}},
        {"both, and a Basic password",
         {{"inline", {{"scheme", "basic"}, {"username", "ann"}, {"valueRef", "imported-pass"}, {"secretRefs", {"imported-key"}}}}},
         {{"X-Api-Key", "{{imported-key}}"}}, {"Authorization: Basic YW5uOnB3LTM=", "X-Api-Key: key-2"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own path, /echo/1 to /echo/3, so what the server saw for one is not
        // mistaken for another.
        const std::string path = "/echo/" + std::to_string(++n);
        const Json request = {{"name", "login"}, {"method", "GET"}, {"url", server.url(path)}, {"headers", c.headers},
                              {"auth", c.auth}};
        const std::string file = "c" + std::to_string(n) + ".yaml";
        // The names login and flow must match the ones in roads, which refers to the request and
        // the pipeline by them.
        Json collection = {{"formatVersion", 2}, {"name", "imported"}, {"requests", {request}},
                           {"pipelines", {{{"name", "flow"}, {"steps", {{{"request", "login"}}}}}}}};
        auto written = app("write_collection", {{"workspaceDir", project.string()}, {"name", file}, {"collection", collection}}).reply;
        ASSERT_TRUE(written.ok) << written.error;

        // The same request spelled out: a lone send gets its URL, headers and inline auth as
        // arguments, not through the file.
        const Json alone = {{"method", "GET"}, {"url", request["url"]}, {"query", Json::object()}, {"headers", c.headers},
                            {"envVariables", Json::object()}, {"authInline", c.auth["inline"]},
                            {"workspaceDir", project.string()}, {"projectId", project_id}};
        for (const auto& [road, command, args] : roads(alone, project, file, project_id)) {
            const auto reply = app(command, args).reply;
            ASSERT_TRUE(reply.ok) << c.what << ", " << road << ": " << reply.error;
            // Read before the bare send that ends the round. That one has no auth or headers, so a
            // line left by one road cannot make the next road's check pass.
            const std::string seen = server.seen(path);
            for (const std::string& line : c.sent) EXPECT_NE(seen.find(line), std::string::npos) << c.what << ", " << road << ":\n" << seen;
            // Each road is seen afresh.
            ASSERT_TRUE(app("send_request", {{"method", "GET"}, {"url", server.url(path)}, {"query", Json::object()},
                                             {"headers", Json::object()}, {"envVariables", Json::object()}})
                            .reply.ok);
        }
    }
}


// An expected value that names a secret compares with the secret's value on every road, and no
// result shows the value: it shows the reference.
TEST(RequestSecrets, ATestReadsTheSecretsItNamesOnEveryRoadAndShowsOnlyTheirNames) {
    TestServer server;
    testing::TestApp app;
    const fs::path project = testing::scratch_dir("test-secrets");
    testing::scratch_data_dir();
    const std::string project_id = "test-secrets-" + project.filename().string();
    for (const auto& [name, value] : {std::pair{"sent-token", "tok-123456"}, {"other-key", "key-654321"}}) {
        auto set = app("secret_set", {{"projectId", project_id}, {"key", name}, {"value", value}, {"keychain", false}}).reply;
        ASSERT_TRUE(set.ok) << set.error;
    }
    // Names sent-token alone. other-key appears nowhere in the request but in a test's expected
    // value, so the cases using it show that a test's own references are resolved too.
    const Json inline_auth = {{"scheme", "bearer"}, {"valueRef", ""}, {"secretRefs", {"sent-token"}}};

    // WHAT THE TEST IS | URL PATH | ITS ASSERTION | WHETHER IT PASSES
    const struct {
        const char* what;
        std::string path;
        Json test;
        bool passes;
    } cases[] = {
        {"a translated expectation of the credential the request sends", R"(/reply?body={"token":"tok-123456"})",
         {{"source", "body"}, {"path", "$.token"}, {"op", "same"}, {"expected", "\"{{sent-token}}\""}}, true},
        {"a secret only the test names", R"(/reply?body={"key":"key-654321"})",
         {{"source", "body"}, {"path", "$.key"}, {"op", "same"}, {"expected", "\"{{other-key}}\""}}, true},
        {"a header the reply echoes", "/reply?body=1&header=X-Seen:tok-123456",
         {{"source", "header"}, {"path", "X-Seen"}, {"op", "eq"}, {"expected", "{{sent-token}}"}}, true},
        {"a secret the reply does not hold", R"(/reply?body={"token":"nope"})",
         {{"source", "body"}, {"path", "$.token"}, {"op", "eq"}, {"expected", "{{other-key}}"}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string file = "t" + std::to_string(++n) + ".yaml";
        const Json request = {{"name", "login"}, {"method", "GET"}, {"url", server.url(c.path)},
                              {"headers", {{"X-Token", "{{sent-token}}"}}}, {"auth", {{"inline", inline_auth}}},
                              {"tests", {c.test}}};
        Json collection = {{"formatVersion", 2}, {"name", "imported"}, {"requests", {request}},
                           {"pipelines", {{{"name", "flow"}, {"steps", {{{"request", "login"}}}}}}}};
        auto written = app("write_collection", {{"workspaceDir", project.string()}, {"name", file}, {"collection", collection}}).reply;
        ASSERT_TRUE(written.ok) << written.error;

        const Json alone = {{"method", "GET"}, {"url", request["url"]}, {"query", Json::object()}, {"headers", request["headers"]},
                            {"envVariables", Json::object()}, {"authInline", inline_auth}, {"tests", {c.test}},
                            {"workspaceDir", project.string()}, {"projectId", project_id}};
        for (const auto& [road, command, args] : roads(alone, project, file, project_id)) {
            const auto reply = app(command, args).reply;
            // A failed test does not fail the command: even the last case must answer ok, and its
            // outcome is read from the value.
            ASSERT_TRUE(reply.ok) << c.what << ", " << road << ": " << reply.error;
            // What each road shows of the test: its result, or for a chain step the step's failure.
            const Json& value = reply.value;
            bool passed = false;
            std::string shown;
            // The reply's shape tells the road: tests at the top for a lone send, nodes for a
            // chain, otherwise steps for a pipeline. at(0) is enough, as each road runs one
            // request with one test.
            if (value.contains("tests")) {
                passed = value["tests"].at(0)["passed"].get<bool>();
                shown = value["tests"].dump();
            } else if (value.contains("nodes")) {
                const Json& step = value["nodes"].at(0);
                // A chain step is judged by its error: a missing one and a null one both count as
                // a pass.
                passed = !step.contains("error") || step["error"].is_null();
                shown = step.value("error", Json()).dump() + value["failures"].dump();
            } else {
                passed = value["steps"].at(0)["tests"].at(0)["passed"].get<bool>();
                shown = value["steps"].at(0)["tests"].dump();
            }
            EXPECT_EQ(passed, c.passes) << c.what << ", " << road << ": " << value.dump();
            // Both values are searched for in every case, whichever one it uses. Only the test's
            // part is searched, since a reply's body may rightly hold the value: in the first case
            // the server sends tok-123456 back.
            for (const char* secret : {"tok-123456", "key-654321"})
                EXPECT_EQ(shown.find(secret), std::string::npos) << c.what << ", " << road << ": " << shown;
            // A passing chain step has no error in which a reference could stand, so that check is
            // left to the other two roads. The string_view makes this compare text; two const
            // char* would compare addresses.
            if (std::string_view(road) == "a chain step") continue;
            EXPECT_NE(shown.find("{{"), std::string::npos) << c.what << ", " << road << ": " << shown;
        }
    }
}

}  // namespace
}  // namespace morvane::desktop
