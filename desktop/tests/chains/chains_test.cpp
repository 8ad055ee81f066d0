#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <morvane/schema/record.hpp>

#include "commands/chains/chains.hpp"
#include "support/scratch.hpp"
#include "support/chain_json.hpp"
#include "support/test_server.hpp"

namespace morvane::desktop::commands::chains {
namespace {

namespace fs = std::filesystem;
using engine::testing::TestServer;
using schema::Json;

// Version 3 is the one the write tests save; passing 4 gives a chain that is refused as too new.
schema::Chain chain_named(std::string name, std::uint32_t version = 3) {
    schema::Chain chain;
    chain.formatVersion = version;
    chain.name = std::move(name);
    return chain;
}

std::vector<std::string> listed_names(const fs::path& project) {
    std::vector<std::string> names;
    for (const schema::Chain& chain : load_chains(project.string())) names.push_back(chain.name);
    return names;
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Of the six files three are listed. c.txt and x.YAML fail on the extension, which is matched with
// its case, and bad.yaml on its unknown key. The chain with formatVersion 1 still loads. A
// byte-wise order would put Gamma before beta.
TEST(ChainFiles, ListReadsYamlFilesSortedByNameIgnoringCase) {
    const fs::path project = testing::scratch_dir("chains");
    EXPECT_TRUE(listed_names(project).empty());
    const fs::path dir = project / ".morvane" / "chains";
    write(dir / "b.yaml", "formatVersion: 3\nname: beta\n");
    write(dir / "a.yml", "formatVersion: 3\nname: Alpha\n");
    write(dir / "c.txt", "formatVersion: 3\nname: text\n");
    write(dir / "x.YAML", "formatVersion: 3\nname: upper\n");
    write(dir / "bad.yaml", "formatVersion: 3\nname: broken\nunknown: 1\n");
    write(dir / "older.yaml", "formatVersion: 1\nname: Gamma\n");
    EXPECT_EQ(listed_names(project), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
}

TEST(ChainFiles, WriteAndDeleteKeepOneFilePerChain) {
    const fs::path project = testing::scratch_dir("chains");
    const fs::path dir = project / ".morvane" / "chains";
    // The space, the slash and the second space each become a dash, giving three in a row.
    ASSERT_TRUE(chain_write(project.string(), chain_named("Login flow / beta")).ok());
    EXPECT_TRUE(fs::exists(dir / "Login-flow---beta.yaml"));

    struct Refusal {
        schema::Chain chain;
        std::string message;
    };
    // "Login flow ? beta" maps to the same file as the chain saved above, so the stored name is
    // compared and the write refused instead of replacing that chain.
    const std::vector<Refusal> refusals = {
        {chain_named(""), "a chain needs a name before it can be saved"},
        {chain_named("Login flow ? beta"),
         "the file Login-flow---beta.yaml already holds the chain \"Login flow / beta\"; choose another name"},
    };
    for (const Refusal& r : refusals) {
        auto written = chain_write(project.string(), r.chain);
        ASSERT_FALSE(written.ok()) << r.chain.name;
        EXPECT_EQ(written.error().message, r.message);
    }
    // A version newer than the supported one is refused while serializing, and no file is left
    // behind.
    auto newer = chain_write(project.string(), chain_named("future", 4));
    ASSERT_FALSE(newer.ok());
    EXPECT_TRUE(newer.error().message.starts_with("cannot serialize chain: refusing to save this chain: it declares "
                                                  "formatVersion 4"))
        << newer.error().message;
    EXPECT_FALSE(fs::exists(dir / "future.yaml"));

    // A chain kept as .yml is saved back there and deleted from there.
    write(dir / "kept.yml", "formatVersion: 3\nname: kept\n");
    schema::Chain kept = chain_named("kept");
    // The file written above has no settings, so reading them back equal shows that kept.yml
    // itself was rewritten and no kept.yaml was added beside it.
    kept.settings = schema::ChainSettings{{5}, {}, {}};
    ASSERT_TRUE(chain_write(project.string(), kept).ok());
    EXPECT_FALSE(fs::exists(dir / "kept.yaml"));
    EXPECT_EQ(load_chains(project.string()).at(0).settings, kept.settings);  // sorted ignoring case
    // The second round finds no file and still succeeds, so deleting can be repeated.
    for (int twice = 0; twice < 2; ++twice) EXPECT_TRUE(chain_delete(project.string(), "kept").ok());
    EXPECT_EQ(listed_names(project), (std::vector<std::string>{"Login flow / beta"}));
}

schema::ChainNode request_node(std::string id, schema::ChainRequestRef ref) {
    schema::ChainNode node;
    node.id = std::move(id);
    node.request = std::move(ref);
    return node;
}

// A gRPC request always calls pkg.Svc/Watch, the method the callback in the resolving test reports
// as streaming. Without `proto` it has no proto file to look the method up in.
schema::Request request_of(std::string name, schema::Protocol protocol, std::optional<std::string> proto = {}) {
    schema::Request request;
    request.name = std::move(name);
    request.protocol = protocol;
    if (protocol == schema::Protocol::Grpc) {
        request.grpc = schema::GrpcCall{};
        request.grpc->protoPath = std::move(proto);
        request.grpc->service = "pkg.Svc";
        request.grpc->method = "Watch";
    }
    return request;
}

TEST(ResolveRequests, RefusesWhatCannotRunInAChain) {
    const fs::path project = testing::scratch_dir("resolve");
    write(project / "api.yaml", "formatVersion: 2\nname: api\nrequests:\n  - name: get\n    method: GET\n    url: http://x\n");
    // Has no name, so the collection exists but is invalid, unlike missing.yaml, which is never
    // created.
    write(project / "broken.yaml", "formatVersion: 2\n");
    const std::string api = (project / "api.yaml").string();
    const std::string broken = (project / "broken.yaml").string();

    const auto inline_ref = [](schema::Request request) {
        schema::ChainRequestRef ref;
        ref.inlineRequest = std::move(request);
        return ref;
    };
    struct Case {
        schema::ChainNode node;
        std::string message;  // empty: resolves
    };
    schema::ChainNode bare;
    bare.id = "bare";
    // Uses a descriptor set path and no proto path, to show that both kinds of file are held to
    // the project folder.
    schema::Request outside_set = request_of("set", schema::Protocol::Grpc);
    outside_set.grpc->descriptorSetPath = "/etc/passwd";
    // A reference needs a collection and a request name, or an inline request; names match with
    // their case, so "Get" does not find "get". Streaming is refused only when a proto file proves
    // it: without a proto path, or with a file that cannot be described, the request still
    // resolves.
    const std::vector<Case> cases = {
        {bare, "request node 'bare' has no request reference"},
        {request_node("half", {"api.yaml", {}, {}}), "request node 'half' must reference a collection + request name (or be inline)"},
        {request_node("gone", {"missing.yaml", "get", {}}),
         fmt::format("cannot read collection {}: No such file or directory", (project / "missing.yaml").string())},
        {request_node("bad", {"broken.yaml", "get", {}}), "invalid collection " + broken + ": missing field `name`"},
        {request_node("typo", {"api.yaml", "Get", {}}), fmt::format("request 'Get' not found in {} (chain node 'typo')", api)},
        {request_node("ws", inline_ref(request_of("live", schema::Protocol::Websocket))),
         "node \"ws\" (live): websocket requests can't run in chains yet"},
        {request_node("lg", inline_ref(request_of("agent", schema::Protocol::Langgraph))),
         "node \"lg\" (agent): LangGraph (streaming) requests can't run in chains yet"},
        {request_node("stream", inline_ref(request_of("watch", schema::Protocol::Grpc, "svc.proto"))),
         "node \"stream\" (watch): streaming gRPC method pkg.Svc/Watch can't run in chains yet"},
        {request_node("reflected", inline_ref(request_of("watch", schema::Protocol::Grpc))), ""},
        {request_node("uncompiled", inline_ref(request_of("watch", schema::Protocol::Grpc, "broken.proto"))), ""},
        {request_node("outside", inline_ref(request_of("watch", schema::Protocol::Grpc, "../svc.proto"))),
         "node \"outside\" (watch): gRPC failed: ../svc.proto is outside the project; choose the file again to send it"},
        {request_node("set", inline_ref(outside_set)),
         "node \"set\" (set): gRPC failed: /etc/passwd is outside the project; choose the file again to send it"},
        {request_node("ok", {"api.yaml", "get", {}}), ""},
    };
    std::vector<std::string> described;
    // Stands in for the proto compiler and records each path it is asked for. nullopt means the
    // file could not be described. The first entry has the same method name under another service
    // and does not stream, so a lookup by method name alone would pick the wrong one.
    const DescribeProto describe = [&](const std::string& path) -> std::optional<std::vector<StreamingMethod>> {
        described.push_back(path);
        if (path.ends_with("broken.proto")) return std::nullopt;
        return std::vector<StreamingMethod>{{"pkg.Other", "Watch", false}, {"pkg.Svc", "Watch", true}};
    };
    for (const Case& c : cases) {
        schema::Chain chain;
        chain.nodes = {c.node, c.node};  // the second sees the caches the first filled
        auto resolved = resolve_requests(chain, project.string(), {}, describe);
        if (c.message.empty()) {
            ASSERT_TRUE(resolved.ok()) << c.node.id << ": " << resolved.error().message;
            // Both nodes have the same id, and the result holds one entry for them.
            EXPECT_EQ(resolved->size(), 1u);
        } else {
            ASSERT_FALSE(resolved.ok()) << c.node.id;
            EXPECT_EQ(resolved.error().message, c.message);
        }
    }
    // broken.proto is asked for once although its chain resolves two nodes, so a failed
    // description is remembered as well. The files outside the project are absent, which shows
    // they are refused before anything tries to read them.
    EXPECT_EQ(described, (std::vector<std::string>{(project / "svc.proto").string(), (project / "broken.proto").string()}));
}

// Runs one command through the headless IPC tool and answers every line it printed.
std::vector<Json> ipc_lines(const std::string& command, const Json& args) {
    const fs::path scratch = testing::scratch_dir("ipc");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the shell reads it.
    std::ofstream(scratch / "args.json") << args.dump();
    // Finds the tool beside the running test binary, so both have to be built into the same
    // folder. /proc/self/exe ties this to Linux.
    const fs::path ipc = fs::read_symlink("/proc/self/exe").parent_path() / "morvane-ipc";
    // HOME and the data folder point into the scratch folder, which keeps the run away from the
    // user's own files. The arguments go in through standard input, so the JSON needs no shell
    // quoting.
    const std::string line = fmt::format("HOME='{0}' XDG_DATA_HOME='{0}/data' '{1}' {2} - < '{0}/args.json'",
                                         scratch.string(), ipc.string(), command);
    std::vector<Json> out;
    FILE* pipe = ::popen(line.c_str(), "r");
    // Callers see a failed start as an empty list, and check the number of lines before using
    // them.
    if (!pipe) return out;
    // A line has to fit in this buffer, newline included, to be parsed as one message. Text that
    // is not JSON becomes a discarded value instead of throwing.
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, pipe)) out.push_back(Json::parse(buffer, nullptr, false));
    ::pclose(pipe);
    return out;
}

using engine::testing::chain_edge;
using engine::testing::chain_node;

// Shortens an event so that a whole run can be compared as a list: "+e1" for an activated edge,
// "-e3" for a pruned one, "start step@0" for a node in loop round 0. The skipped flag is tested
// before the type, so a skipped node reads "skip"; a node event that is neither skipped nor a
// start reads "end".
std::string short_form(const Json& message) {
    const std::string type = message["type"];
    if (type == "edgeActivated") return "+" + message["edgeId"].get<std::string>();
    if (type == "edgePruned") return "-" + message["edgeId"].get<std::string>();
    if (type == "chainStarted" || type == "chainFinished") return type;
    std::string out = (message.value("skipped", false) ? "skip " : type == "nodeStarted" ? "start " : "end ") +
                      message["nodeId"].get<std::string>();
    if (!message["iteration"].is_null()) out += "@" + std::to_string(message["iteration"].get<int>());
    return out;
}

TEST(RunChainIpc, StreamsEventsInOrderAndHandsVariablesToLaterRequests) {
    TestServer server;
    // login extracts the token, which compares it with t0k, and the edge labelled "true" leads to
    // use while "false" leads to skipped. Both branches meet in join, then the loop runs its
    // "body" edge three times. cleanup has no edge and runs because of its teardown region.
    const Json chain = {
        {"formatVersion", 3},
        {"name", "flow"},
        {"nodes",
         Json::array({chain_node("login", "request",
                           {{"request", {{"inline", {{"name", "login"}, {"method", "GET"},
                                                     {"url", server.url("/reply?body=%7B%22data%22%3A%7B%22token%22%3A%22t0k%22%7D%7D")}}}}},
                            {"extract", Json::array({{{"var", "token"}, {"from", "body"}, {"path", "data.token"}}})}}),
                      chain_node("which", "condition", {{"config", {{"expr", "{{token}} == t0k"}}}}),
                      chain_node("use", "request",
                           {{"request", {{"inline", {{"name", "use"}, {"method", "GET"}, {"url", server.url("/echo")},
                                                     {"headers", {{"x-token", "{{token}}"}}}}}}}}),
                      chain_node("skipped", "input"), chain_node("join", "merge"),
                      chain_node("loop", "loop", {{"config", {{"count", "3"}}}}), chain_node("step", "input", {{"config", {{"var", "i"}, {"value", "{{index}}"}}}}),
                      chain_node("cleanup", "input", {{"region", "teardown"}, {"config", {{"var", "cleaned"}, {"value", "yes"}}}})})},
        {"edges", Json::array({chain_edge("e1", "login", "which"), chain_edge("e2", "which", "use", "true"),
                               chain_edge("e3", "which", "skipped", "false"), chain_edge("e4", "use", "join"),
                               chain_edge("e5", "skipped", "join"), chain_edge("e6", "join", "loop"),
                               chain_edge("e7", "loop", "step", "body")})},
    };
    const std::vector<Json> lines =
        ipc_lines("run_chain", {{"chain", chain}, {"envVariables", {{"base", "b"}}}, {"onlyTarget", false}});
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> events;
    // Stops before the last line, which holds the result and has no channel.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) events.push_back(short_form(lines[i]["channel"]));
    // join starts once e4 is active and e5 pruned, so a pruned input does not block a merge. The
    // rounds of step lie between the start and end of loop, and the body edge e7 sends no event of
    // its own.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "chainStarted", "start login", "end login", "+e1", "start which", "end which", "+e2", "-e3",
                          "start use", "end use", "+e4", "skip skipped", "-e5", "start join", "end join", "+e6",
                          "start loop", "start step@0", "end step@0", "start step@1", "end step@1", "start step@2",
                          "end step@2", "end loop", "start cleanup", "end cleanup", "chainFinished"}));
    EXPECT_EQ(lines[1]["channel"], (Json{{"type", "nodeStarted"}, {"nodeId", "login"}, {"kind", "request"}, {"iteration", nullptr}}));
    const Json& result = lines.back()["result"];
    ASSERT_TRUE(result.is_object()) << lines.back().dump();
    EXPECT_EQ(result["status"], "passed");
    // i and index keep their values from the last of rounds 0, 1 and 2, and base comes from the
    // environment passed in. The node named skipped adds nothing; an input node without config
    // that does run would leave a variable called "value".
    EXPECT_EQ(result["variables"], (Json{{"base", "b"}, {"cleaned", "yes"}, {"i", "2"}, {"index", "2"}, {"token", "t0k"}}));
    const Json& use = result["nodes"][2];
    EXPECT_EQ(use["nodeId"], "use");
    // The server echoes the request it received, so this shows the header as sent over the wire;
    // sentRequest must report the same substituted value.
    EXPECT_NE(use["body"].get<std::string>().find("x-token: t0k"), std::string::npos) << use.dump();
    EXPECT_EQ(use["sentRequest"]["headers"]["x-token"], "t0k");
    EXPECT_EQ(result["nodes"].back()["region"], "teardown");
    // Results leave the field out when a node ran outside a loop, whereas events carry it as null.
    EXPECT_FALSE(result["nodes"][0].contains("iteration"));
}

TEST(RunChainIpc, FailuresAnswerAStructuredError) {
    TestServer server;
    // The server answers "hello", which has nothing at path "a", so the extraction fails although
    // the request itself got status 200.
    const Json failing = {
        {"formatVersion", 3},
        {"name", "fails"},
        {"nodes", Json::array({chain_node("grab", "request",
                                    {{"request", {{"inline", {{"name", "grab"}, {"method", "GET"}, {"url", server.url("/hello")}}}}},
                                     {"extract", Json::array({{{"var", "x"}, {"from", "body"}, {"path", "a"}}})}}),
                               chain_node("cleanup", "input", {{"region", "teardown"}})})},
    };
    const std::vector<Json> lines = ipc_lines("run_chain", {{"chain", failing}, {"envVariables", Json::object()}, {"onlyTarget", false}});
    ASSERT_FALSE(lines.empty());
    const Json& error = lines.back()["error"];
    ASSERT_TRUE(error.is_object()) << lines.back().dump();
    // Only the end of the message is compared: it names the variable, the status and the body,
    // which is what a user needs to see why it failed.
    EXPECT_TRUE(error["error"].get<std::string>().ends_with(" for extraction 'x' (HTTP 200, body: hello)")) << error.dump();
    EXPECT_EQ(error["failedNode"], "grab");
    EXPECT_EQ(error["outcome"]["status"], "failed");
    EXPECT_EQ(error["outcome"]["nodes"].size(), 2u);  // the teardown node ran too

    struct PreRun {
        Json args;
        std::string message;
    };
    // Both are rejected before the run starts: a target-only run without a target, and a target
    // the chain does not have.
    const std::vector<PreRun> pre_run = {
        {{{"chain", {{"formatVersion", 3}, {"name", "empty"}}}, {"envVariables", Json::object()}, {"onlyTarget", true}},
         "only_target requires a target_node"},
        {{{"chain", failing}, {"envVariables", Json::object()}, {"onlyTarget", true}, {"targetNode", "nope"}},
         "chain node 'nope' not found"},
    };
    for (const PreRun& p : pre_run) {
        const std::vector<Json> answer = ipc_lines("run_chain", p.args);
        // A single line means that no event was sent, not even chainStarted. The error still
        // carries a complete outcome with empty lists and zero times, so a reader finds the same
        // fields as after a real failure.
        ASSERT_EQ(answer.size(), 1u) << p.message;
        EXPECT_EQ(answer[0]["error"], (Json{{"error", p.message},
                                            {"outcome", {{"nodes", Json::array()}, {"variables", Json::object()},
                                                         {"status", "failed"}, {"failures", Json::array()},
                                                         {"startedAtUnixMs", 0}, {"durationMs", 0}}}}));
    }

    // Running only cleanup passes although grab would fail, so the other node is not executed. The
    // three lines are two events and the result.
    const std::vector<Json> alone = ipc_lines(
        "run_chain", {{"chain", failing}, {"envVariables", Json::object()}, {"onlyTarget", true}, {"targetNode", "cleanup"}});
    ASSERT_EQ(alone.size(), 3u);
    EXPECT_EQ(alone[2]["result"]["status"], "passed");
    EXPECT_EQ(alone[2]["result"]["variables"], (Json{{"value", ""}}));
}

}  // namespace
}  // namespace morvane::desktop::commands::chains
