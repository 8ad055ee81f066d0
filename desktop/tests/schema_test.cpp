// The schema commands through the real dispatcher, against servers on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "commands/schema.hpp"
#include "support/build_paths.hpp"
#include "support/harness.hpp"
#include "support/peers.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the projection, which the tests that compare whole id lists depend on.
std::vector<std::string> ids_of(const Json& schema) {
    std::vector<std::string> ids;
    for (const Json& operation : schema["operations"]) ids.push_back(operation["id"].get<std::string>());
    return ids;
}

bool has_id(const Json& schema, const std::string& id) {
    auto ids = ids_of(schema);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> service_names(const Json& services) {
    std::vector<std::string> names;
    for (const Json& service : services) names.push_back(service["name"].get<std::string>());
    return names;
}

// One schema server is shared by all tests of this fixture, while each test gets its own app. The
// server is released in TearDownTestSuite rather than left to static destruction at exit.
struct GraphqlProbeTest : ::testing::Test {
    static inline std::unique_ptr<engine::testing::NodePeer> yoga;
    testing::TestApp app;

    static void SetUpTestSuite() { yoga = std::make_unique<engine::testing::NodePeer>("graphql-schemas.mjs"); }
    static void TearDownTestSuite() { yoga.reset(); }

    Reply introspect(const std::string& path, Json args = Json::object()) {
        return app("graphql_introspect", {{"url", yoga->origin() + path}, {"args", std::move(args)}}).reply;
    }
};

TEST_F(GraphqlProbeTest, ServedSchemasBecomeProjections) {
    // Stops here if the server did not start, since each case below would otherwise fail with a
    // less telling network error.
    ASSERT_TRUE(yoga->running());
    struct Case {
        const char* path;
        const char* query_root;
        std::vector<std::string> ids;  // a few the projection must hold
    };
    // The second column is the name the server gives its query root type. The ids start with
    // "query." whatever that name is: /swapi calls its root Root and still yields query.allFilms.
    // The custom names case lists no ids because its prefixes are checked after the loop.
    const Case cases[] = {
        {"/swapi", "Root", {"query.allFilms", "query.person"}},
        {"/custom-root-names", "RandomQueryName", {}},
        {"/circular-input", "Query", {"mutation.addUser", "query.user"}},
        {"/octokit", "Query", {"query.viewer", "mutation.addComment", "directive @include"}},
        // Refuse what the newer document asks, so they are asked again without it.
        {"/older", "Root", {"query.allFilms", "query.person", "directive @include"}},
        {"/older-directives", "Root", {"query.allFilms", "directive @include"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = introspect(c.path);
        ASSERT_TRUE(reply.ok) << reply.error;
        // The reply carries the introspected schema next to the projection made from it, and both
        // halves are checked.
        EXPECT_EQ(reply.value["schema"]["queryType"], c.query_root);
        const Json& projection = reply.value["projection"];
        EXPECT_EQ(projection["kind"], "graphql");
        EXPECT_EQ(projection["source"], yoga->origin() + c.path);
        EXPECT_FALSE(projection["operations"].empty());
        for (const std::string& id : c.ids) EXPECT_TRUE(has_id(projection, id)) << id;
    }

    Reply custom = introspect("/custom-root-names");
    ASSERT_TRUE(custom.ok);
    for (const Json& operation : custom.value["projection"]["operations"]) {
        const std::string id = operation["id"];
        // Entries in the types group describe types rather than callable fields, so the prefix
        // rule does not cover them.
        if (operation["group"] == "types") continue;
        EXPECT_TRUE(id.starts_with("query.") || id.starts_with("mutation.") || id.starts_with("subscription."))
            << id;
    }

    // The input nests in itself: expanded once, never under itself.
    Reply circular = introspect("/circular-input");
    ASSERT_TRUE(circular.ok);
    for (const Json& operation : circular.value["projection"]["operations"]) {
        // The loop checks nothing if this mutation is absent; the /circular-input case above is
        // what requires it to be there.
        if (operation["id"] != "mutation.addUser") continue;
        std::vector<std::string> paths;
        for (const Json& input : operation["inputs"]) paths.push_back(input["path"].get<std::string>());
        // input.friend is listed, but nothing such as input.friend.email follows it, which is
        // where the expansion of the recursive type stops.
        EXPECT_EQ(paths, (std::vector<std::string>{"input", "input.email", "input.friend", "input.name"}));
    }
}

TEST_F(GraphqlProbeTest, RepliesWithoutASchemaSayWhy) {
    // The server refuses each introspection field in turn; every message is kept.
    const std::string closed = introspect("/closed").error;
    // The expected start runs past the first server message to the "; " separator, so at least one
    // more message must follow. How many there are in between is left open.
    EXPECT_TRUE(closed.starts_with("GraphQL failed: the server refused the introspection query — introspection is "
                                   "probably disabled (GraphQL introspection has been disabled, but the requested "
                                   "query contained the field \"__schema\".; "))
        << closed;
    EXPECT_TRUE(closed.ends_with(
        ".). Enable it for this environment, or describe the API with an OpenAPI document instead."))
        << closed;
    // With no body to quote, the message falls back on the HTTP status.
    EXPECT_EQ(introspect("/empty500").error,
              "GraphQL failed: the introspection request came back HTTP 500 with an empty body");
    const std::string html = introspect("/html").error;
    // Only the start and the end of the message are pinned; the words between them are left free.
    EXPECT_TRUE(html.starts_with("GraphQL failed: the introspection response is not JSON: ")) << html;
    EXPECT_TRUE(html.ends_with(" — is got: <!doctype html> <html><body>Welcome</body></html> a GraphQL endpoint?"))
        << html;
    // This reply does parse as JSON but holds no schema, so the error quotes what came back
    // instead of reporting a parse failure.
    const std::string spacex = introspect("/spacex").error;
    EXPECT_TRUE(spacex.starts_with("GraphQL failed: the response contained no `data.__schema` — got: {")) << spacex;
}

TEST_F(GraphqlProbeTest, ProbeArgumentsApplyAndTheSourceKeepsItsBraces) {
    // The variable name is swapi, so the request goes to /swapi while the projection's source
    // keeps the text {{name}}. A stored source can then be resolved again with other variables.
    Reply reply = app("graphql_introspect", {{"url", yoga->origin() + "/{{name}}"},
                                             {"args", {{"envVariables", {{"name", "swapi"}}}, {"scripts", 1}}}})
                      .reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["projection"]["source"], yoga->origin() + "/{{name}}");

    // The positional form, and the reading rules of the probe record.
    EXPECT_TRUE(app("graphql_introspect", {{"url", yoga->origin() + "/swapi"}, {"args", Json::array({{{"x", "1"}}})}})
                    .reply.ok);
    // An explicit null for headers is refused, although leaving headers out is fine. The error
    // names the argument rather than a connection, so this is a failure to read the record and not
    // one of the network.
    const std::string null_headers =
        app("graphql_introspect", {{"url", "http://127.0.0.1:1/"}, {"args", {{"headers", nullptr}}}}).reply.error;
    EXPECT_NE(null_headers.find("`args`"), std::string::npos) << null_headers;
    // The array holds two objects and thirteen nulls, 15 entries in all, which is the length the
    // error must report.
    const std::string surplus = app("graphql_introspect", {{"url", "http://127.0.0.1:1/"},
                                                           {"args", Json::array({Json::object(), Json::object(), nullptr, nullptr, nullptr,
                                                                                 nullptr, nullptr, nullptr, nullptr,
                                                                                 nullptr, nullptr, nullptr, nullptr,
                                                                                 nullptr, nullptr})}})
                                    .reply.error;
    EXPECT_NE(surplus.find("invalid length 15"), std::string::npos) << surplus;
}

TEST(McpProbe, ToolsAndTheirProjection) {
    engine::testing::NodePeer peer("mcp-server.mjs");
    ASSERT_TRUE(peer.running());
    testing::TestApp app;
    Reply reply = app("mcp_list_tools", {{"url", peer.origin() + "/mcp"}, {"args", Json::object()}}).reply;
    ASSERT_TRUE(reply.ok) << reply.error;
    // The server's own name comes back here and is also the group of each operation in the loop
    // below.
    EXPECT_EQ(reply.value["tools"]["serverName"], "peer");
    EXPECT_EQ(reply.value["tools"]["tools"].size(), 4u);
    const Json& projection = reply.value["projection"];
    EXPECT_EQ(projection["kind"], "mcp");
    // The exact list also guarantees that the branches on explode, add and echo in the loop below
    // have something to check.
    EXPECT_EQ(ids_of(projection), (std::vector<std::string>{"add", "echo", "explode", "fail"}));
    for (const Json& operation : projection["operations"]) {
        EXPECT_EQ(operation["group"], "peer");
        if (operation["id"] == "explode") {
            EXPECT_EQ(operation["shape"], "read-only");
        }
        if (operation["id"] == "add") {
            EXPECT_EQ(operation["shape"], "tool");
            EXPECT_EQ(operation["summary"], "Add");
        }
        if (operation["id"] == "echo") {
            EXPECT_EQ(operation["summary"], "Says the text back");
            EXPECT_EQ(operation["inputs"], Json::parse(R"([{"path":"text","typeName":"string"}])"));
        }
    }
    // "MCP failed: " is 12 characters long, so only the prefix is compared and the reason after it
    // stays free.
    EXPECT_EQ(app("mcp_list_tools", {{"url", peer.origin() + "/locked"}, {"args", Json::object()}}).reply.error.substr(0, 12),
              "MCP failed: ");
}

// Each test gets its own workspace and app. workspace is declared first, so it is destroyed last
// and the directory object outlives the app that writes into it.
struct GrpcProbeTest : ::testing::Test {
    engine::testing::ScratchDir workspace;
    testing::TestApp app;

    // Names the workspace that relative saveTo paths are resolved against.
    Json args() const { return {{"workspaceDir", workspace.path().string()}}; }
};

TEST_F(GrpcProbeTest, ReflectionSavesADescriptorSetThatDescribesTheSameServices) {
    // The port is picked before the process starts because the server takes it on its command line
    // and PeerProcess is given the same number. The two must agree.
    const std::uint16_t cpp_port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess cpp({engine::testing::grpc_test_server_program(), std::to_string(cpp_port)}, cpp_port);
    engine::testing::NodePeer js("grpc-server.mjs", {"--reflection", "v1"});
    ASSERT_TRUE(cpp.listening());
    ASSERT_TRUE(js.running());
    struct Case {
        std::string target;
        const char* version;
        const char* save_to;
    };
    // The two servers answer with different versions of the reflection protocol, so both v1alpha
    // and v1 are covered. The second path also needs two directories that do not exist yet.
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(cpp_port), "v1alpha", "out/cpp.pb"},
        {"127.0.0.1:" + std::to_string(js.port()), "v1", "nested/deeper/js.pb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Reply reply = app("grpc_reflect", {{"target", c.target}, {"args", args()}, {"saveTo", c.save_to}}).reply;
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value["version"], c.version);
        // The reply repeats the relative path it was given, not the absolute path of the file.
        EXPECT_EQ(reply.value["savedPath"], c.save_to);
        const auto names = service_names(reply.value["services"]);
        EXPECT_NE(std::find(names.begin(), names.end(), "morvane.test.Items"), names.end());

        const fs::path saved = workspace.path() / c.save_to;
        ASSERT_TRUE(fs::is_regular_file(saved));
        // Reads the saved file back without contacting the server. Equal name lists, order
        // included, show that the file holds the same services that reflection reported.
        Reply described =
            app("grpc_describe_descriptor_set", {{"path", c.save_to}, {"workspaceDir", workspace.path().string()}}).reply;
        ASSERT_TRUE(described.ok) << described.error;
        EXPECT_EQ(service_names(described.value["services"]), names);

        // The same target again, now as a schema source. The kind asked for is grpcReflection but
        // the projection's kind is plain grpc, and the server's own reflection services must not
        // appear among its operations.
        Reply resolved = app("resolve_schema", {{"source", {{"name", "items"}, {"location", c.target},
                                                            {"kind", "grpcReflection"}}},
                                                {"args", Json::object()}})
                             .reply;
        ASSERT_TRUE(resolved.ok) << resolved.error;
        EXPECT_EQ(resolved.value["kind"], "grpc");
        EXPECT_EQ(resolved.value["source"], c.target);
        EXPECT_TRUE(has_id(resolved.value, "morvane.test.Items/Echo"));
        for (const std::string& id : ids_of(resolved.value)) EXPECT_FALSE(id.starts_with("grpc.reflection.")) << id;
    }

    Reply unsaved = app("grpc_reflect", {{"target", cases[0].target}, {"args", Json::object()}}).reply;
    ASSERT_TRUE(unsaved.ok) << unsaved.error;
    // Without saveTo the key is left out altogether rather than set to null.
    EXPECT_FALSE(unsaved.value.contains("savedPath"));
}

TEST_F(GrpcProbeTest, SavedDescriptorSetsStayInsideTheWorkspace) {
    // Both directories lie in the scratch workspace, with project playing the part of the
    // workspace, so a path that did escape would still land in scratch space.
    const fs::path outside = workspace.path() / "outside";
    const fs::path project = workspace.path() / "project";
    fs::create_directories(outside);
    fs::create_directories(project);
    // The text of link/escape.pb stays under project, and only following the link shows that it
    // ends up in outside. A check on the path's text alone would let it through.
    fs::create_symlink(outside, project / "link");
    const std::string project_dir = project.string();
    struct Case {
        const char* save_to;
        bool refused;
    };
    const Case cases[] = {{"../escape.pb", true}, {"link/escape.pb", true}, {"inside/ok.pb", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.save_to);
        auto target = commands::schemas::save_target(c.save_to, project_dir);
        // save_target only decides about a path. inside/ok.pb is accepted although the directory
        // inside does not exist.
        EXPECT_EQ(!target.ok(), c.refused);
    }
    // Without a project, only the dialog's absolute paths are taken.
    EXPECT_FALSE(commands::schemas::save_target("out.pb", std::nullopt));
    EXPECT_TRUE(commands::schemas::save_target((outside / "abs.pb").string(), std::nullopt));

    // The refusal stops the command before anything is written, though reflection succeeded.
    const std::uint16_t port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess cpp({engine::testing::grpc_test_server_program(), std::to_string(port)}, port);
    ASSERT_TRUE(cpp.listening());
    // The server is up and the workspace is real, so the save path is what makes this call fail.
    Reply refused = app("grpc_reflect", {{"target", "127.0.0.1:" + std::to_string(port)},
                                         {"args", {{"workspaceDir", project_dir}}},
                                         {"saveTo", "link/escape.pb"}})
                        .reply;
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(fs::exists(outside / "escape.pb"));
    // A dot names the project directory itself, which cannot be written as a file.
    Reply folder = app("grpc_reflect", {{"target", "127.0.0.1:" + std::to_string(port)},
                                        {"args", {{"workspaceDir", project_dir}}},
                                        {"saveTo", "."}})
                       .reply;
    EXPECT_FALSE(folder.ok);
}

TEST_F(GrpcProbeTest, ReflectionReplacesOnlyADescriptorSet) {
    const std::uint16_t port = engine::testing::free_loopback_port();
    engine::testing::PeerProcess cpp({engine::testing::grpc_test_server_program(), std::to_string(port)}, port);
    ASSERT_TRUE(cpp.listening());
    auto reflect = [&](const char* save_to) {
        return app("grpc_reflect", {{"target", "127.0.0.1:" + std::to_string(port)}, {"args", args()}, {"saveTo", save_to}})
            .reply;
    };
    // The first call creates the file. The second finds a descriptor set there and may replace it,
    // so repeating a reflection works without deleting anything.
    ASSERT_TRUE(reflect("items.pb").ok);
    const Reply again = reflect("items.pb");
    EXPECT_TRUE(again.ok) << again.error;

    const fs::path collection = workspace.path() / "api.yaml";
    const std::string text = "formatVersion: 2\nname: API\n";
    std::ofstream(collection) << text;
    const Reply refused = reflect("api.yaml");
    // saveTo was relative, but the message gives the full path of the file that has to be moved.
    EXPECT_EQ(refused.error, "cannot save over " + collection.string() +
                                 ": it is not a descriptor set; fix or move the file first");
    std::ifstream in(collection);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(SchemaSnapshots, DocumentsAndDiffs) {
    testing::TestApp app;
    const Json petstore = Json::parse(R"({"openapi":"3.0.0","info":{"title":"p","version":"1"},"paths":{
      "/pets/{petId}":{"get":{"parameters":[{"name":"petId","in":"path","required":true,"schema":{"type":"integer"}}],
        "responses":{"200":{"description":"ok","content":{"application/json":{"schema":{"type":"object",
          "required":["name"],"properties":{"name":{"type":"string"}}}}}}}}}}})");
    Reply schema = app("schema_of_document", {{"document", petstore}, {"source", ""}}).reply;
    ASSERT_TRUE(schema.ok) << schema.error;
    EXPECT_EQ(schema.value["source"], "");
    // The id of an HTTP operation is its method and its path template, with the parameter name
    // kept in braces.
    EXPECT_EQ(ids_of(schema.value), (std::vector<std::string>{"GET /pets/{petId}"}));
    EXPECT_EQ(app("schema_of_document", {{"document", Json::object()}, {"source", "x"}}).reply.error,
              "spec resolution failed: document has no `paths` object");

    // The newer version drops the required output field: breaking.
    Json after = schema.value;
    after["source"] = "v2";
    after["operations"][0]["outputs"] = Json::array();
    // The kind is changed as well to show that the diff takes its kind and source from the after
    // side, and that a different kind is not itself reported as a change.
    after["kind"] = "grpc";
    Reply diff = app("diff_schemas", {{"before", schema.value}, {"after", after}}).reply;
    ASSERT_TRUE(diff.ok) << diff.error;
    // The field is the response status followed by the property path, so name in the 200 response
    // becomes 200.name.
    EXPECT_EQ(diff.value, Json::parse(R"({"kind":"grpc","source":"v2","changes":[{"kind":"removed","target":"output",
      "rule":"outputRemoved","breaking":true,"operation":"GET /pets/{petId}","field":"200.name",
      "detail":"GET /pets/{petId}: output 200.name was removed"}]})"));

    struct Refusal {
        Json before;
        const char* words;
    };
    // Each entry breaks one reading rule: an input without its type, a null where the key may only
    // be absent or a boolean, an unknown kind, and a string in place of the record.
    const Refusal refusals[] = {
        {Json::parse(R"({"kind":"mcp","source":"s","operations":[{"id":"a","inputs":[{"path":"p"}]}]})"),
         "missing field `typeName`"},
        {Json::parse(R"({"kind":"mcp","source":"s","operations":[{"id":"a","deprecated":null}]})"),
         "expected a boolean"},
        {Json::parse(R"({"kind":"soap","source":"s","operations":[]})"), "soap"},
        {Json::parse(R"("mcp")"), "struct SchemaSnapshot"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.before.dump());
        const std::string error = app("diff_schemas", {{"before", r.before}, {"after", after}}).reply.error;
        // after is valid throughout, so the message must name before as the argument at fault and
        // also say what is wrong with it.
        EXPECT_NE(error.find("`before`"), std::string::npos) << error;
        EXPECT_NE(error.find(r.words), std::string::npos) << error;
    }

    // Positional records, an operation with only its id, unknown keys ignored; nothing sorted.
    Reply positional = app("diff_schemas", {{"before", Json::parse(R"(["mcp","s",[["b"],{"id":"a","extra":1}]])")},
                                            {"after", Json::parse(R"({"kind":"mcp","source":"t","operations":[]})")}})
                           .reply;
    ASSERT_TRUE(positional.ok) << positional.error;
    ASSERT_EQ(positional.value["changes"].size(), 2u);
    // before lists b and then a, yet the two removals come back as a and then b.
    EXPECT_EQ(positional.value["changes"][0]["operation"], "a");
    EXPECT_EQ(positional.value["changes"][1]["operation"], "b");
}

// The changes of a diff as "rule field" lines, and how many of its operations it warns about.
std::multiset<std::string> change_lines(const Json& diff) {
    // A multiset ignores the order of the changes but counts repeats. That matters for messages
    // used as both input and output, where one edit gives the same line twice.
    std::multiset<std::string> lines;
    for (const Json& change : diff["changes"]) {
        // A change without a field still ends in the separating space, so an expected line for one
        // would need it too.
        lines.insert(change["rule"].get<std::string>() + " " + change["operation"].get<std::string>() + " " +
                     change.value("field", ""));
    }
    return lines;
}

// Counts the dots plus one: diskUsage has 1 segment and a.b.diskUsage has 3. The result is
// compared with the depth at which a projection was cut.
std::size_t segments_of(const std::string& path) { return std::count(path.begin(), path.end(), '.') + 1u; }

// One field of `type Repository` added, removed and retyped: the changes are exactly those at the
// places Repository is expanded within both projections' cuts, found by `diskUsage`, a field only
// Repository has, and once under Repository itself, whatever the cuts; no false removal where a
// larger type pushed fields past the bound, and no warning, since nothing went unreported.
TEST_F(GraphqlProbeTest, OneChangeToTheGithubSchemaGivesExactlyItsDrift) {
    Reply before = introspect("/octokit");
    ASSERT_TRUE(before.ok) << before.error;
    // base refers into before, which must therefore stay alive and unchanged through the loop over
    // the cases.
    const Json& base = before.value["projection"];
    ASSERT_TRUE(base.contains("warnings"));  // the GitHub schema is cut

    struct Case {
        const char* path;
        const char* rule;
        const char* field;  // what each Repository place gains, loses or retypes
    };
    const Case cases[] = {
        {"/octokit-added", "outputAdded", "driftProbe"},
        {"/octokit-removed", "outputRemoved", "forkingAllowed"},
        {"/octokit-retyped", "typeChanged", "diskUsage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply after = introspect(c.path);
        ASSERT_TRUE(after.ok) << after.error;
        const Json& changed = after.value["projection"];
        Reply diff = app("diff_schemas", {{"before", base}, {"after", changed}}).reply;
        ASSERT_TRUE(diff.ok) << diff.error;

        // Maps each operation of the changed schema to its output cut. 100 stands for an operation
        // that was not cut, and the same number is used as the default and in the comparison
        // further down, so all of these must change together.
        std::map<std::string, std::size_t> after_cuts;
        for (const Json& operation : changed["operations"]) {
            after_cuts[operation["id"]] = operation.value("outputsCutAt", std::size_t{100});
        }
        std::multiset<std::string> expected;
        std::set<std::string> cut_operations;
        // This is the one line for Repository itself. It is added by hand because the loop skips
        // the types group.
        expected.insert(std::string(c.rule) + " fields Repository " + c.field);
        for (const Json& operation : base["operations"]) {
            const std::string id = operation["id"];
            if (operation["group"] == "types") continue;
            // A place can be compared only as deep as both projections go, so the smaller cut
            // counts. If one side is cut at 3 and the other is whole, the limit is 3.
            const std::size_t cut = std::min(operation.value("outputsCutAt", std::size_t{100}), after_cuts.at(id));
            if (operation.contains("outputsCutAt") || operation.contains("inputsCutAt") || after_cuts.at(id) != 100) {
                cut_operations.insert(id);
            }
            for (const Json& output : operation["outputs"]) {
                const std::string path = output["path"];
                // The leading dot keeps out other fields whose names merely end in the same
                // letters; the first test covers a path that is the field alone.
                if (path != "diskUsage" && !path.ends_with(".diskUsage")) continue;
                // Swaps the last segment and keeps the rest: a.b.diskUsage gives the place a.b.
                // and, for the added field, a.b.driftProbe. That has 3 segments, so it is expected
                // with a cut of 3 and skipped with a cut of 2.
                const std::string place = path.substr(0, path.size() - std::string_view("diskUsage").size());
                const std::string field = place + c.field;
                if (segments_of(field) > cut) continue;
                expected.insert(std::string(c.rule) + " " + id + " " + field);
            }
        }
        // Guards against an empty comparison: if diskUsage were no longer found, the expected set
        // would shrink to a single line.
        EXPECT_GT(expected.size(), 50u);
        EXPECT_EQ(change_lines(diff.value), expected);
        // A new output breaks no caller, while a removed or retyped one does. The std::string
        // makes this a comparison of text and not of two pointers.
        for (const Json& change : diff.value["changes"]) EXPECT_EQ(change["breaking"], c.rule != std::string("outputAdded"));
        // Without cut operations the depth rule above would go untested, so at least one is
        // required.
        EXPECT_FALSE(cut_operations.empty());
        EXPECT_FALSE(diff.value.contains("warnings")) << diff.value["warnings"].dump();
    }
}

// A message of 1,121 fields within four levels, and a change to one field of each kind; the
// projection is cut at depth 3, and each message is also compared whole, so a change below the
// cut is seen there and nothing needs a warning.
TEST_F(GrpcProbeTest, OneChangeToAWideMessageGivesExactlyItsDrift) {
    // Writes a schema of four nested messages, Wide, L1, L2 and L3, each holding ten fields of the
    // next or, in L3, ten numbers. The parameters vary one spot each: an extra field in Wide, the
    // type of count in L1, and the type of v1 in L3.
    auto proto = [&](const std::string& name, const std::string& wide_extra, const std::string& count_type,
                     const std::string& deep_type = "int32") {
        std::string text = "syntax = \"proto3\";\npackage morvane.test;\nmessage L3 {";
        text += fmt::format(" {} v1 = 1;", deep_type);
        for (int i = 2; i <= 10; ++i) text += fmt::format(" int32 v{} = {};", i, i);
        text += " }\nmessage L2 {";
        for (int i = 1; i <= 10; ++i) text += fmt::format(" L3 f{} = {};", i, i);
        text += " }\nmessage L1 {";
        for (int i = 1; i <= 10; ++i) text += fmt::format(" L2 f{} = {};", i, i);
        text += " " + count_type + " count = 11; }\nmessage Wide {";
        for (int i = 1; i <= 10; ++i) text += fmt::format(" L1 f{} = {};", i, i);
        // wide_extra brings its own field numbers, which must start at 11 because f1 to f10
        // already use 1 to 10.
        text += wide_extra + " }\nservice Items { rpc Echo(Wide) returns (Wide); }\n";
        const fs::path path = workspace.path() / (name + ".proto");
        std::ofstream(path) << text;
        return path.string();
    };
    // Serves one schema file from a server that lives only for this call and returns its
    // projection.
    auto projection = [&](const std::string& file) {
        engine::testing::NodePeer server("grpc-server.mjs", {"--reflection", "v1", "--proto", file});
        EXPECT_TRUE(server.running());
        Reply resolved = app("resolve_schema", {{"source", {{"name", "wide"},
                                                            {"location", "127.0.0.1:" + std::to_string(server.port())},
                                                            {"kind", "grpcReflection"}}},
                                                {"args", Json::object()}})
                             .reply;
        EXPECT_TRUE(resolved.ok) << resolved.error;
        Json out = resolved.value;
        // The source contains the server's port, which can differ from one start to the next, so
        // it is replaced with a fixed word.
        out["source"] = "wide";
        return out;
    };
    const Json base = projection(proto("base", " string note = 11;", "int32"));
    // Points into base, which is const and lives to the end of the test.
    const Json* echo_operation = nullptr;
    for (const Json& operation : base["operations"]) {
        if (operation["id"] == "morvane.test.Items/Echo") echo_operation = &operation;
    }
    ASSERT_NE(echo_operation, nullptr);
    // Wide has 10 + 1 fields, the ten L1 below it have 11 each, and the hundred L2 have 10 each:
    // 11 + 110 + 1000 = 1121. The 10,000 fields of L3 would be the fourth level and are left out.
    EXPECT_EQ((*echo_operation)["outputs"].size(), 1'121u);
    EXPECT_EQ((*echo_operation)["outputsCutAt"], 3);

    const std::string echo = "morvane.test.Items/Echo ";
    const std::string wide = "message morvane.test.Wide ";
    // Wide is both the request and the response, so a retyped field is reported once for each
    // side. The rule typeChanged does not name the side, which makes the two lines equal.
    auto both = [](const std::string& line) { return std::multiset<std::string>{line, line}; };
    // count sits in L1, which Echo reaches through f1 to f10. That gives ten places reported twice
    // plus two lines for the message L1 itself, 22 in all.
    std::multiset<std::string> retyped = both("typeChanged message morvane.test.L1 count");
    for (int i = 1; i <= 10; ++i) {
        retyped.insert("typeChanged " + echo + fmt::format("f{}.count", i));
        retyped.insert("typeChanged " + echo + fmt::format("f{}.count", i));
    }
    struct Case {
        const char* name;
        std::string wide_extra;
        const char* count_type;
        const char* deep_type;
        std::multiset<std::string> expected;
    };
    // In the last case v1 lies at f1.f1.f1.v1, the fourth level of Echo and so beyond its cut. The
    // change therefore shows up only under the message L3.
    const Case cases[] = {
        {"added", " string note = 11; string added = 12;", "int32", "int32",
         {"inputAdded " + echo + "added", "outputAdded " + echo + "added", "inputAdded " + wide + "added",
          "outputAdded " + wide + "added"}},
        {"removed", "", "int32", "int32",
         {"inputRemoved " + echo + "note", "outputRemoved " + echo + "note", "inputRemoved " + wide + "note",
          "outputRemoved " + wide + "note"}},
        {"retyped", " string note = 11;", "int64", "int32", retyped},
        {"retyped below the cut", " string note = 11;", "int32", "int64",
         both("typeChanged message morvane.test.L3 v1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name also serves as the file name, so each schema gets its own file and the
        // base file is left alone.
        const Json after = projection(proto(c.name, c.wide_extra, c.count_type, c.deep_type));
        Reply diff = app("diff_schemas", {{"before", base}, {"after", after}}).reply;
        ASSERT_TRUE(diff.ok) << diff.error;
        EXPECT_EQ(change_lines(diff.value), c.expected);
        EXPECT_FALSE(diff.value.contains("warnings"));
    }
}

}  // namespace
}  // namespace morvane::desktop
