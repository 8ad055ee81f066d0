// A 1,000-request chain (a loop over a request with one extraction and an assert on its
// status) and a 1,000-step pipeline, each one `morvane-ipc` call, beside newman running the
// equivalent collection 1,000 times against the same loopback server, in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>

#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvane::schema::Json;

constexpr int passes = 1000;

// Runs a shell command with its output discarded; the seconds it took, or a negative value on failure.
double timed(const std::string& command) {
    const auto start = Clock::now();
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

Json chain_document(const std::string& url) {
    const Json position = {{"x", 0}, {"y", 0}};
    return {{"formatVersion", 3},
            {"name", "bench"},
            {"nodes", Json::array({
                          {{"id", "loop"}, {"type", "loop"}, {"position", position}, {"config", {{"count", std::to_string(passes)}}}},
                          {{"id", "get"}, {"type", "request"}, {"position", position},
                           {"request", {{"inline", {{"name", "get"}, {"method", "GET"}, {"url", url}}}}},
                           {"extract", Json::array({{{"var", "token"}, {"from", "body"}, {"path", "token"}}})}},
                          {{"id", "check"}, {"type", "assert"}, {"position", position},
                           {"assertions", Json::array({{{"source", "status"}, {"op", "eq"}, {"expected", "200"}}})}},
                      })},
            {"edges", Json::array({{{"id", "b"}, {"source", "loop"}, {"target", "get"}, {"sourceHandle", "body"}},
                                   {{"id", "c"}, {"source", "get"}, {"target", "check"}}})}};
}

std::string collection_yaml(const std::string& url) {
    std::string text = fmt::format("formatVersion: 2\nname: bench\nrequests:\n  - name: get\n    method: GET\n"
                                   "    url: \"{}\"\npipelines:\n  - name: many\n    steps:\n",
                                   url);
    for (int i = 0; i < passes; ++i) {
        text += "      - request: get\n        extract:\n          - var: token\n            from: body\n"
                "            path: token\n";
    }
    return text;
}

Json postman_collection(const std::string& url) {
    const Json script = Json::array({"pm.test('status', function () { pm.response.to.have.status(200); });",
                                     "pm.environment.set('token', pm.response.json().token);"});
    return {{"info", {{"name", "bench"}, {"schema", "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"}}},
            {"item", Json::array({{{"name", "get"},
                                   {"request", {{"method", "GET"}, {"url", url}}},
                                   {"event", Json::array({{{"listen", "test"},
                                                           {"script", {{"type", "text/javascript"}, {"exec", script}}}}})}}})}};
}

}  // namespace

int main() {
    morvane::engine::testing::TestServer server;
    const std::string url = server.url("/reply?body=%7B%22token%22%3A%22t0k%22%7D");
    const fs::path scratch = fs::temp_directory_path() / fmt::format("morvane-chain-bench-{}", ::getpid());
    fs::create_directories(scratch);
    const fs::path ipc = fs::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
    const fs::path newman = fs::path(MORVANE_SOURCE_DIR) / "tests/peers/node_modules/newman/bin/newman.js";

    std::ofstream(scratch / "chain.json")
        << Json{{"chain", chain_document(url)}, {"envVariables", Json::object()}, {"onlyTarget", false}}.dump();
    std::ofstream(scratch / "collection.yaml") << collection_yaml(url);
    std::ofstream(scratch / "pipeline.json")
        << Json{{"collectionPath", (scratch / "collection.yaml").string()}, {"pipelineName", "many"},
                {"envVariables", Json::object()}}
               .dump();
    std::ofstream(scratch / "postman.json") << postman_collection(url).dump();

    const std::string env = fmt::format("HOME='{0}' XDG_DATA_HOME='{0}/data'", scratch.string());
    const double chain = timed(fmt::format("{} '{}' run_chain - < '{}/chain.json'", env, ipc.string(), scratch.string()));
    const double pipeline =
        timed(fmt::format("{} '{}' run_pipeline - < '{}/pipeline.json'", env, ipc.string(), scratch.string()));
    const double reference = timed(fmt::format("{} node '{}' run '{}/postman.json' -n {} --silent", env, newman.string(),
                                               scratch.string(), passes));
    fs::remove_all(scratch);
    if (chain < 0 || pipeline < 0 || reference < 0) {
        std::cerr << "a run failed (chain " << chain << " s, pipeline " << pipeline << " s, newman " << reference
                  << " s); is tests/peers installed (npm ci)?\n";
        return 1;
    }
    std::cout << fmt::format("{} requests: chain {:.3f} s, pipeline {:.3f} s, newman 6.2.2 {:.3f} s\n", passes, chain,
                             pipeline, reference);
    std::cout << fmt::format("newman / chain: {:.2f}x (goal: at least 5x)\n", reference / chain);
    std::cout << fmt::format("newman / pipeline: {:.2f}x (goal: at least 5x)\n", reference / pipeline);
    return 0;
}
