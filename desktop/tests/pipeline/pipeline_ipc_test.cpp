/*
 * Runs whole commands in the separate morvane-ipc program against a local TestServer and checks
 * the JSON it prints. run_ipc() passes the arguments through a file and parses the last line of
 * output. percent_encode() lets a test put the response body it wants into the /reply address.
 * Between them the tests cover response checks, values passed between pipeline steps, and the
 * error texts of failed runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>

#include "support/scratch.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;
using schema::Json;

std::string percent_encode(std::string_view text) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and a byte above 7F must print as
    // two hex digits.
    for (unsigned char c : text) {
        // Everything else is escaped, so a brace becomes %7B and a quote %22.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Runs one command through the headless IPC tool and answers its last output line.
Json run_ipc(const std::string& command, const Json& args) {
    const fs::path scratch = testing::scratch_dir("ipc");
    const fs::path args_file = scratch / "args.json";
    // The temporary stream closes here, so the file is complete before the tool reads it.
    std::ofstream(args_file) << args.dump();
    // Looks for the tool beside the test binary, so the working directory does not matter.
    // /proc/self/exe ties this to Linux.
    const fs::path ipc = fs::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
    // HOME and XDG_DATA_HOME point into the scratch folder to keep the run away from the user's
    // own data.
    const std::string line = fmt::format("HOME='{0}' XDG_DATA_HOME='{0}/data' '{1}' {2} - < '{3}'", scratch.string(),
                                         ipc.string(), command, args_file.string());
    FILE* pipe = ::popen(line.c_str(), "r");
    // A null value has no "result" key, so the caller's check fails instead of the parse.
    if (!pipe) return Json();
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
    // Starts before the final newline to find the break in front of the last line. For
    // "log\n{}\n", 7 characters long, the search starts at 5, finds the newline at 3 and leaves
    // the text from 4 on.
    const std::size_t last = output.find_last_of('\n', output.size() - 2);
    // With exceptions off, output that is not JSON becomes a discarded value, which the callers'
    // contains() checks report.
    return Json::parse(last == std::string::npos ? output : output.substr(last + 1), nullptr, false);
}

TEST(IpcTests, SendRequestReportsEveryTestWithItsSentence) {
    TestServer server;
    // Breaks the declared schema twice: id is a string where an integer is declared, and the
    // required name is absent.
    const std::string body = R"({"id": "7", "items": []})";
    const Json args = {
        {"method", "get"},
        {"url", server.url("/reply?header=x-other:1&body=" + percent_encode(body))},
        {"query", Json::object()},
        {"headers", Json::object()},
        {"envVariables", Json::object()},
        {"tests", Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "200"}},
                               {{"source", "header"}, {"path", "x-id"}, {"op", "exists"}},
                               {{"source", "body"}, {"op", "schema"}}})},
        {"specResponses", Json::array({{{"status", "200"},
                                        {"fields", Json::array({{{"name", "id"}, {"schemaType", "integer"}, {"required", true}},
                                                                {{"name", "name"}, {"schemaType", "string"}, {"required", true}}})}}})},
    };
    const Json answer = run_ipc("send_request", args);
    // Failed checks are part of a normal result and do not make the command itself fail.
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const Json& tests = answer["result"]["tests"];
    ASSERT_EQ(tests.size(), 3u) << tests.dump();
    EXPECT_EQ(tests[0], (Json{{"label", "status"}, {"passed", true}, {"actual", "200"}, {"expected", "200"}, {"message", nullptr}}));
    // The server was asked to send only x-other as an extra header, so x-id is absent.
    EXPECT_EQ(tests[1]["message"], "header[x-id]: not present (nothing at header[x-id])");
    EXPECT_EQ(tests[2]["message"],
              "body: 2 problem(s) against the declared 200 schema: \"id\" is integer in the spec, got string; missing "
              "required field \"name\" (string)");
}

TEST(IpcTests, RunPipelinePassesExtractedValuesToLaterSteps) {
    TestServer server;
    const fs::path project = testing::scratch_dir("pipeline");
    const std::string token_url = server.url("/reply?body=" + percent_encode(R"({"data": {"token": "t0k"}})"));
    // fmt halves doubled braces, so the four around token leave {{token}} in the file. The three
    // single pairs take the addresses in the order given below.
    const std::string collection = fmt::format(R"(formatVersion: 2
name: Scratch
requests:
  - name: login
    method: GET
    url: "{}"
  - name: use
    method: GET
    url: "{}"
    headers:
      x-token: "{{{{token}}}}"
  - name: plain
    method: GET
    url: "{}"
pipelines:
  - name: flow
    steps:
      - request: login
        extract:
          - var: token
            from: body
            path: data.token
      - request: use
        extract:
          - var: code
            from: status
  - name: broken
    steps:
      - request: plain
        extract:
          - var: x
            from: body
            path: a
)",
                                               token_url, server.url("/echo"), server.url("/hello"));
    std::ofstream(project / "collection.yaml") << collection;

    const Json args = {{"collectionPath", (project / "collection.yaml").string()},
                       {"pipelineName", "flow"},
                       {"envVariables", {{"base", "x"}}},
                       {"workspaceDir", project.string()}};
    const Json answer = run_ipc("run_pipeline", args);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const Json& result = answer["result"];
    ASSERT_EQ(result["steps"].size(), 2u);
    EXPECT_EQ(result["steps"][0]["requestName"], "login");
    EXPECT_EQ(result["steps"][0]["extracted"], (Json{{"token", "t0k"}}));
    const std::string echoed = result["steps"][1]["body"];
    // The second step's body repeats the request it got, which shows that the token from the first
    // step was filled into the header.
    EXPECT_NE(echoed.find("x-token: t0k"), std::string::npos) << echoed;
    // The final variables are the starting ones plus both extractions, with the status kept as
    // text.
    EXPECT_EQ(result["variables"], (Json{{"base", "x"}, {"code", "200"}, {"token", "t0k"}}));

    Json broken = args;
    // The plain request answers "hello", which is not JSON, so extracting from its body fails the
    // whole run.
    broken["pipelineName"] = "broken";
    const Json failed = run_ipc("run_pipeline", broken);
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    const std::string error = failed["error"];
    // The start and the end are checked apart because the parser's own wording stands between
    // them.
    EXPECT_TRUE(error.starts_with("extraction failed: response body is not JSON (")) << error;
    EXPECT_TRUE(error.ends_with(" for extraction 'x' (HTTP 200, body: hello)")) << error;

    Json missing = args;
    missing["pipelineName"] = "nope";
    EXPECT_EQ(run_ipc("run_pipeline", missing)["error"], "pipeline 'nope' not found");
}

}  // namespace
}  // namespace morvane::desktop
