// A 1,000-request chain (a loop over a request with one extraction and an assert on its
// status) and a 1,000-step pipeline, each one `morvane-ipc` call, beside newman running the
// equivalent collection 1,000 times against the same loopback server, in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>

#include "support/build_paths.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvane::schema::Json;

// Shared by the loop count, the number of pipeline steps, newman's -n and the checks on all three
// outputs, so the sides cannot drift apart in the amount of work.
constexpr int passes = 1000;

// Runs a shell command with its standard output into `out`; the seconds it took, or a negative
// value on failure.
double timed(const std::string& command, const fs::path& out) {
    const auto start = Clock::now();
    // The shell sends standard error to the same file, as 2>&1 comes after the redirect. The time
    // therefore covers starting the shell and the process as well as the work.
    const int status = std::system(fmt::format("{} >'{}' 2>&1", command, out.string()).c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

// The `{"result": ...}` line of a `morvane-ipc` call's output, or null.
Json ipc_result(const fs::path& out) {
    // Only the last line that is not empty is kept, so anything printed before the result is
    // passed over.
    std::ifstream in(out);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    // Parsing with exceptions off turns bad or empty text into a discarded value, which is no
    // object, so the caller gets null instead of an exception.
    const Json parsed = Json::parse(last, nullptr, false);
    return parsed.is_object() && parsed.contains("result") ? parsed["result"] : Json();
}

// One test for both outputs: chain nodes keep the extracted variable under "produced", pipeline
// steps under "extracted". The contains() check has to come before the const operator[], which
// must not be used with a missing key. "t0k" is the token in the reply that the URL in main asks
// for.
bool answered(const Json& item, std::string_view produced_key) {
    return item.value("status", Json()) == 200 && item.contains(produced_key) &&
           item[produced_key].value("token", "") == "t0k";
}

// What went wrong with a side's output, or empty when it did every request, extraction and check.
std::string chain_fault(const fs::path& out) {
    const Json result = ipc_result(out);
    if (!result.is_object() || result.value("status", "") != "passed") return "the chain did not pass";
    // The loop runs `get` and `check` once per pass, so each must show up 1,000 times. Other
    // nodes, such as the loop itself, are only looked at for an error.
    std::size_t gets = 0, checks = 0;
    for (const Json& node : result["nodes"]) {
        if (!node["error"].is_null()) return fmt::format("node {} failed", node.value("nodeId", ""));
        if (node.value("nodeId", "") == "get" && answered(node, "produced")) ++gets;
        if (node.value("nodeId", "") == "check") ++checks;
    }
    // Both counts must match exactly: 999 good answers and 1,000 checks give "999 requests and
    // 1000 checks ran".
    if (gets != passes || checks != passes) return fmt::format("{} requests and {} checks ran", gets, checks);
    return {};
}

std::string pipeline_fault(const fs::path& out) {
    const Json result = ipc_result(out);
    if (!result.is_object()) return "the pipeline gave no result";
    std::size_t steps = 0;
    // A step with another status, or without the token, does not count, so a pipeline that stopped
    // early or extracted nothing cannot pass as a fast one.
    for (const Json& step : result["steps"]) steps += answered(step, "extracted") ? 1 : 0;
    return steps == passes ? std::string() : fmt::format("{} of {} steps answered", steps, passes);
}

double newman_response_ms = 0;  // the mean response time newman's last report gives

std::string newman_fault(const fs::path& report) {
    std::ifstream in(report);
    const Json run = Json::parse(in, nullptr, false).value("run", Json::object());
    const Json stats = run.value("stats", Json::object());
    // A field absent from the report reads as -1, which equals neither 1000 nor 0, so an
    // incomplete report fails the comparison below.
    const auto count = [&](const char* what, const char* field) {
        return stats.value(what, Json::object()).value(field, -1);
    };
    // One request and one assertion per iteration are expected. Failed test scripts are checked
    // apart from assertions, because an exception while the token is being stored is a script
    // failure.
    if (count("requests", "total") != passes || count("requests", "failed") != 0 ||
        count("assertions", "total") != passes || count("assertions", "failed") != 0 ||
        count("testScripts", "failed") != 0) {
        return fmt::format("newman's report: {}", stats.dump());
    }
    newman_response_ms = run.value("timings", Json::object()).value("responseAverage", 0.0);
    return {};
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with three
// values it returns index 1, the middle one, and with an even count the upper of the two middle
// ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int rounds = 3;

// The loop's "body" handle leads to `get`, and `get` leads to `check`, so each pass is one
// request, one extraction and one assertion. Json::array is spelled out because a bare braced list
// of pairs that begin with a string would become an object.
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
    // The steps are written out one by one, all naming the same request, so the text holds 1,000
    // copies of this block. The indentation is part of the YAML: a step has to sit deeper than
    // `steps:`.
    for (int i = 0; i < passes; ++i) {
        text += "      - request: get\n        extract:\n          - var: token\n            from: body\n"
                "            path: token\n";
    }
    return text;
}

Json postman_collection(const std::string& url) {
    // The first line is the one assertion per iteration that newman_fault counts; the second does
    // what the extraction does on the other sides. The repetition comes from -n on the command
    // line, so one item is enough.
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
    // The query decodes to {"token":"t0k"}, which the server is asked to send back as the body;
    // answered() looks for that same token.
    const std::string url = server.url("/reply?body=%7B%22token%22%3A%22t0k%22%7D");
    // The process id keeps two runs at the same time out of each other's files.
    const fs::path scratch = fs::temp_directory_path() / fmt::format("morvane-chain-bench-{}", ::getpid());
    fs::create_directories(scratch);
    // The `morvane-ipc` binary is expected beside this benchmark's own executable, found through
    // /proc, so this works on Linux only.
    const fs::path ipc = fs::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
    const fs::path newman = fs::path(morvane::engine::testing::configured_source_dir()) / "tests/peers/node_modules/newman/bin/newman.js";

    // Each of these streams is a temporary that closes at the end of its statement, so the files
    // are complete before a command reads them.
    std::ofstream(scratch / "chain.json")
        << Json{{"chain", chain_document(url)}, {"envVariables", Json::object()}, {"onlyTarget", false}}.dump();
    std::ofstream(scratch / "collection.yaml") << collection_yaml(url);
    // The pipeline call is given the path of the collection, while the chain call above carries
    // its whole document. Reading collection.yaml is therefore part of the pipeline's time.
    std::ofstream(scratch / "pipeline.json")
        << Json{{"collectionPath", (scratch / "collection.yaml").string()}, {"pipelineName", "many"},
                {"envVariables", Json::object()}}
               .dump();
    std::ofstream(scratch / "postman.json") << postman_collection(url).dump();

    // All three commands get a home inside the scratch directory, so what they keep there starts
    // out empty and goes away with it.
    const std::string env = fmt::format("HOME='{0}' XDG_DATA_HOME='{0}/data'", scratch.string());
    const std::string run_chain = fmt::format("{} '{}' run_chain - < '{}'", env, ipc.string(), (scratch / "chain.json").string());
    const std::string run_pipeline =
        fmt::format("{} '{}' run_pipeline - < '{}'", env, ipc.string(), (scratch / "pipeline.json").string());
    // newman writes its JSON report to a file of its own, apart from the console output in
    // out.txt, so newman_fault is handed this path and not `out`.
    const fs::path report = scratch / "newman.json";
    const std::string run_newman =
        fmt::format("{} node '{}' run '{}' -n {} --reporters json --reporter-json-export '{}'", env, newman.string(),
                    (scratch / "postman.json").string(), passes, report.string());

    // The sides take turns in each round, so that load on a shared machine falls on all alike.
    std::vector<double> chain, pipeline, reference, chain_ratio, pipeline_ratio;
    std::string fault;
    for (int round = 0; round < rounds && fault.empty(); ++round) {
        const fs::path out = scratch / "out.txt";
        // The time is stored before the output is checked; a negative one becomes a fault and
        // leaves the loop before it can reach a ratio.
        chain.push_back(timed(run_chain, out));
        fault = chain.back() < 0 ? "run_chain failed" : chain_fault(out);
        if (!fault.empty()) break;
        pipeline.push_back(timed(run_pipeline, out));
        fault = pipeline.back() < 0 ? "run_pipeline failed" : pipeline_fault(out);
        if (!fault.empty()) break;
        reference.push_back(timed(run_newman, out));
        fault = reference.back() < 0 ? "newman failed; is tests/peers installed (npm ci)?" : newman_fault(report);
        // Newman's time is on top, so larger is better for the engine: 9 s against 1.5 s is 6x.
        // After a newman fault these values are still added but not printed, as the fault ends the
        // loop and the program returns 1.
        chain_ratio.push_back(reference.back() / chain.back());
        pipeline_ratio.push_back(reference.back() / pipeline.back());
    }
    // Done before the fault is looked at, so the directory goes on both ways out.
    fs::remove_all(scratch);
    if (!fault.empty()) {
        std::cerr << fault << "\n";
        return 1;
    }
    std::cout << fmt::format("{} requests, medians of {} rounds: chain {:.3f} s, pipeline {:.3f} s, newman 6.2.2 {:.3f} s\n",
                             passes, rounds, median(chain), median(pipeline), median(reference));
    std::cout << fmt::format("newman's own mean response time: {:.1f} ms\n", newman_response_ms);
    // The median of the per-round ratios, which need not equal the ratio of the two medians
    // printed above.
    std::cout << fmt::format("newman / chain: {:.2f}x (goal: at least 5x)\n", median(chain_ratio));
    std::cout << fmt::format("newman / pipeline: {:.2f}x (goal: at least 5x)\n", median(pipeline_ratio));
    return 0;
}
