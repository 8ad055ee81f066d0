#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"
#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;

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
        const std::string path = "/echo/" + std::to_string(++n);
        const Json request = {{"name", "login"}, {"method", "GET"}, {"url", server.url(path)}, {"headers", c.headers},
                              {"auth", c.auth}};
        const std::string file = "c" + std::to_string(n) + ".yaml";
        Json collection = {{"formatVersion", 2}, {"name", "imported"}, {"requests", {request}},
                           {"pipelines", {{{"name", "flow"}, {"steps", {{{"request", "login"}}}}}}}};
        auto written = app("write_collection", {{"workspaceDir", project.string()}, {"name", file}, {"collection", collection}}).reply;
        ASSERT_TRUE(written.ok) << written.error;

        const Json alone = {{"method", "GET"}, {"url", request["url"]}, {"query", Json::object()}, {"headers", c.headers},
                            {"envVariables", Json::object()}, {"authInline", c.auth["inline"]},
                            {"workspaceDir", project.string()}, {"projectId", project_id}};
        const Json node = {{"id", "login"}, {"type", "request"}, {"position", {{"x", 0}, {"y", 0}}},
                           {"request", {{"collection", (project / file).string()}, {"name", "login"}}}};
        const Json chain = {{"chain", {{"formatVersion", 3}, {"name", "c"}, {"nodes", {node}}, {"edges", Json::array()}}},
                            {"envVariables", Json::object()}, {"onlyTarget", false},
                            {"workspaceDir", project.string()}, {"projectId", project_id}};
        const Json pipeline = {{"collectionPath", (project / file).string()}, {"pipelineName", "flow"},
                               {"envVariables", Json::object()}, {"workspaceDir", project.string()},
                               {"projectId", project_id}};
        for (const auto& [road, command, args] : {std::tuple{"alone", "send_request", alone},
                                                  {"a chain step", "run_chain", chain},
                                                  {"a pipeline step", "run_pipeline", pipeline}}) {
            const auto reply = app(command, args).reply;
            ASSERT_TRUE(reply.ok) << c.what << ", " << road << ": " << reply.error;
            const std::string seen = server.seen(path);
            for (const std::string& line : c.sent) EXPECT_NE(seen.find(line), std::string::npos) << c.what << ", " << road << ":\n" << seen;
            // Each road is seen afresh.
            ASSERT_TRUE(app("send_request", {{"method", "GET"}, {"url", server.url(path)}, {"query", Json::object()},
                                             {"headers", Json::object()}, {"envVariables", Json::object()}})
                            .reply.ok);
        }
    }
}

}  // namespace
}  // namespace morvane::desktop
