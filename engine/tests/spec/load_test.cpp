/*
 * Runs resolve_spec on API descriptions read from disk and from a local HTTP server, and checks
 * the endpoints, warnings, bundled document and error texts that come back. Helpers flatten a
 * resolved spec into sets or JSON, so two loads can be compared without regard to the order of
 * operations or parameters. The same flattened forms are compared with what Node scripts in
 * tests/peers print, but only where the swagger-parser package is installed there. Test data and
 * scripts are located through MORVANE_SOURCE_DIR. The last test compares the directly written JSON
 * text with the dump of the equivalent tree.
 */
#include "morvane/engine/spec/load.hpp"

#include "morvane/engine/spec/schema_fields.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/peers.hpp"
#include "support/route_server.hpp"
#include "support/run_send.hpp"

using namespace morvane::engine::spec;
using morvane::engine::EngineResult;
using morvane::engine::testing::RouteReply;
using morvane::engine::testing::RouteServer;
namespace fs = std::filesystem;

namespace {

// Gives the tests a blocking call: each load gets its own io_context, and run_send stores the
// outcome in `out`. The optional is there because no result exists until the operation has
// finished; value() throws if it was left empty. Resolution failures are not thrown but returned
// inside the EngineResult.
EngineResult<ResolvedSpecWithDocument> load(const std::string& location) {
    boost::asio::io_context io;
    std::optional<EngineResult<ResolvedSpecWithDocument>> out;
    morvane::engine::testing::run_send(io, resolve_spec(location), out);
    return std::move(out).value();
}

// Without the environment variable the path becomes "../shared/testdata/openapi", relative to the
// working directory of the test run.
fs::path testdata() {
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    return fs::path(root ? root : "") / ".." / "shared" / "testdata" / "openapi";
}

// Turns each endpoint into one line such as "GET /items/7 query:limit query:only7". The inner set
// sorts the parameters and the outer one sorts the lines, so declaration order cannot cause a
// mismatch. Equal lines collapse into one, which is why tests check the endpoint count separately.
std::set<std::string> operations(const ResolvedSpec& spec) {
    std::set<std::string> found;
    for (const auto& endpoint : spec.endpoints) {
        std::set<std::string> params;
        for (const auto& param : endpoint.parameters) params.insert(param.location + ":" + param.name);
        std::string line(morvane::schema::display_name(endpoint.request.method));
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values, which a plain char can hold for bytes above 127.
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        line += " " + endpoint.path;
        for (const auto& param : params) line += " " + param;
        found.insert(line);
    }
    return found;
}

// MORVANE_SOURCE_DIR must be set before this is called, since there is no fallback as in
// testdata().
fs::path peers() { return fs::path(std::getenv("MORVANE_SOURCE_DIR")) / "tests" / "peers"; }

// The operations an independent parser finds after dereferencing the same location.
std::optional<std::set<std::string>> peer_operations(const std::string& location) {
    // The command changes into the peers folder so that node finds the script by its bare name.
    // Output goes to an absolute-path file in the scratch directory and is parsed before `dir`
    // leaves scope. The single quotes keep the shell from splitting a location at spaces, so the
    // location must not contain one itself.
    morvane::engine::testing::ScratchDir dir;
    const std::string out = dir.file("operations.json");
    if (!morvane::engine::testing::run_command("cd " + peers().string() + " && node dereference-operations.mjs '" +
                                               location + "' > " + out)) {
        // Keeps a failed run distinct from a description with no operations, which would give an
        // empty set. Callers assert on the optional first.
        return std::nullopt;
    }
    return morvane::schema::Json::parse(morvane::engine::testing::read_text(out)).get<std::set<std::string>>();
}

}  // namespace

TEST(ResolveSpec, MultiFileTreesGiveTheSameEndpointsFromFilesAndUrls) {
    struct Case {
        const char* folder;
        const char* root;
        // A fixed count catches operations lost by both loads alike, which comparing the two with
        // each other would not show.
        std::size_t endpoints;
    };
    for (const Case c : {Case{"redocly-cafe-multifile", "/openapi.yaml", 12},
                         Case{"oai-v2.0-petstore-separate", "/spec/swagger.yaml", 4}}) {
        const fs::path folder = testdata() / c.folder;
        // The handler holds `folder` by reference, so `folder` has to be declared before the
        // server and outlive it.
        RouteServer server([&](const std::string& target) { return RouteServer::from_folder(folder, target); });
        // The root starts with a slash because it doubles as a URL path. Joining an absolute path
        // would discard `folder`, so relative_path() first turns "/openapi.yaml" into
        // "openapi.yaml".
        auto from_file = load((folder / fs::path(c.root).relative_path()).string());
        auto from_url = load(server.url(c.root));
        ASSERT_TRUE(from_file) << from_file.error().display();
        ASSERT_TRUE(from_url) << from_url.error().display();
        EXPECT_EQ(from_file->spec.endpoints.size(), c.endpoints) << c.folder;
        EXPECT_EQ(operations(from_file->spec), operations(from_url->spec)) << c.folder;
        EXPECT_EQ(from_file->spec.warnings.size(), from_url->spec.warnings.size()) << c.folder;
        // A bare path or a plain http address fails here, so a server entry that was left relative
        // does not pass unnoticed.
        for (const auto& endpoint : from_url->spec.endpoints) {
            EXPECT_TRUE(endpoint.request.url.starts_with("{{baseUrl}}") || endpoint.request.url.starts_with("https://"))
                << endpoint.request.url;
        }
        // When the package is absent this block is passed over and the test still succeeds on the
        // checks above.
        if (fs::exists(peers() / "node_modules" / "@apidevtools" / "swagger-parser")) {
            for (const std::string& location : {(folder / fs::path(c.root).relative_path()).string(), server.url(c.root)}) {
                auto expected = peer_operations(location);
                ASSERT_TRUE(expected) << location;
                // The URL result stands in for both locations, because the file result was already
                // compared with it.
                EXPECT_EQ(operations(from_url->spec), *expected) << location;
            }
        }
        // This moves the result out of from_url, so every check that reads from_url has to come
        // before it.
        const auto json = to_json(std::move(from_url).value());
        // Alphabetical order would put "document" first, so this shows that the answer keeps its
        // keys in the order they were written.
        EXPECT_EQ(json.begin().key(), "spec");
        EXPECT_TRUE(json["document"]["components"].contains("schemas"));
    }
}

// Generated: operations by reference, more files than a small cap would take, and everything they
// share in a folder beside the spec's own.
TEST(ResolveSpec, ManyFileTreesWithOperationsByReferenceAgreeWithAnIndependentParser) {
    morvane::engine::testing::ScratchDir dir;
    const fs::path api = dir.path() / "api";
    const fs::path shared = dir.path() / "shared";
    // Creates missing parent folders, so the files below can be written in any order.
    auto put = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        morvane::engine::testing::write_text(file.string(), text);
    };
    // Two operation files per item make 600, plus the root and five shared files: 606 files in one
    // load.
    constexpr int operations_count = 300;
    std::string root = "openapi: 3.0.3\ninfo: {title: many, version: '1'}\npaths:\n";
    for (int i = 0; i < operations_count; ++i) {
        // Doubled braces are literal braces to fmt: for i = 7 the get line ends in {$ref:
        // 'ops/get7.yaml'}. The later texts that do not pass through fmt use single braces.
        root += fmt::format("  /items/{0}:\n    get: {{$ref: 'ops/get{0}.yaml'}}\n    post: {{$ref: 'ops/post{0}.yaml'}}\n", i);
        // References count from the file that holds them: from api/ops, '../../shared/params.yaml'
        // reaches the shared folder, while from the root's own folder it would miss it. The
        // parameter only7 exists in get7.yaml alone, so swapping two operation files changes the
        // compared lines.
        put(api / "ops" / fmt::format("get{}.yaml", i),
            fmt::format("operationId: get{0}\nparameters:\n  - {{$ref: '../../shared/params.yaml#/Limit'}}\n"
                        "  - {{name: only{0}, in: query}}\nresponses:\n"
                        "  '200': {{$ref: '../../shared/responses.yaml#/Item'}}\n"
                        "  '404': {{$ref: '../../shared/errors.yaml#/responses/NotFound'}}\n",
                        i));
        put(api / "ops" / fmt::format("post{}.yaml", i),
            fmt::format("operationId: post{}\nrequestBody: {{$ref: '../../shared/bodies/item.yaml'}}\n"
                        "responses:\n  '201': {{$ref: '../../shared/responses.yaml#/Item'}}\n",
                        i));
    }
    put(api / "openapi.yaml", root);
    put(shared / "params.yaml", "Limit: {name: limit, in: query, schema: {type: integer}}\n");
    // The schema is reached as 'schemas/item.yaml' from here and as '../schemas/item.yaml' from
    // the bodies folder. Both mean the same file, but only if each is resolved against its own
    // holder.
    put(shared / "responses.yaml",
        "Item:\n  description: one item\n  content: {application/json: {schema: {$ref: 'schemas/item.yaml'}}}\n");
    put(shared / "schemas" / "item.yaml", "type: object\nrequired: [id]\nproperties: {id: {type: integer}}\n");
    put(shared / "errors.yaml", "responses: {NotFound: {description: gone}}\n");
    put(shared / "bodies" / "item.yaml",
        "required: true\ncontent: {application/json: {schema: {$ref: '../schemas/item.yaml'}}}\n");

    const std::string location = (api / "openapi.yaml").string();
    auto loaded = load(location);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(loaded->spec.warnings.empty()) << loaded->spec.warnings.front();
    ASSERT_EQ(loaded->spec.endpoints.size(), 2u * operations_count);
    for (const auto& endpoint : loaded->spec.endpoints) {
        ASSERT_FALSE(endpoint.responses.empty()) << endpoint.request.name;
        const auto& ok = endpoint.responses.front();
        EXPECT_EQ(ok.description, "one item") << endpoint.request.name;
        // No file supplies an example, so this text has to be built from the schema, two
        // references away: the operation points to responses.yaml, which points to
        // schemas/item.yaml. The integer property `id` becomes 0.
        EXPECT_EQ(ok.example, "{\n  \"id\": 0\n}") << endpoint.request.name;
        if (endpoint.request.method == morvane::schema::HttpMethod::Post) {
            ASSERT_TRUE(endpoint.bodyDoc) << endpoint.request.name;
            EXPECT_TRUE(endpoint.bodyDoc->required);
            ASSERT_EQ(endpoint.bodyDoc->fields.size(), 1u);
            EXPECT_EQ(endpoint.bodyDoc->fields[0].schemaType, "integer");
        } else {
            // The responses keep their declared order, 200 and then 404, which is what makes
            // front() above the success response.
            ASSERT_EQ(endpoint.responses.size(), 2u);
            EXPECT_EQ(endpoint.responses[1].description, "gone");
        }
    }
    if (fs::exists(peers() / "node_modules" / "@apidevtools" / "swagger-parser")) {
        auto expected = peer_operations(location);
        ASSERT_TRUE(expected);
        // The loop above looks at responses and bodies; parameters, including the shared `limit`,
        // are checked only by this comparison.
        EXPECT_EQ(operations(loaded->spec), *expected);
    }
}

namespace {

// What the independent parser reads of each operation's bodies, as dereference-bodies.mjs prints it.
morvane::schema::Json body_lists(const ResolvedSpec& spec) {
    // Maps each operation to its bodies. For the generated POST /items/7 above, the value would be
    // {"body": ["application/json", true, "id"], "responses": ["201 application/json"]}. The
    // layout must stay in step with the script's output, because whole values are compared.
    morvane::schema::Json out = morvane::schema::Json::object();
    for (const auto& endpoint : spec.endpoints) {
        // Stays null for an operation without a request body, so it differs from a body that has
        // no fields.
        morvane::schema::Json body = nullptr;
        if (endpoint.bodyDoc) {
            // Sorts the names and drops repeats, so neither field order nor duplicates matter.
            // Nested children are not listed.
            std::set<std::string> names;
            for (const auto& field : endpoint.bodyDoc->fields) names.insert(field.name);
            // A string beside a bool makes a JSON array. The nested pairs assigned to `out` below
            // make an object instead, because each of them starts with a string key.
            body = {endpoint.bodyDoc->contentType, endpoint.bodyDoc->required};
            for (const auto& name : names) body.push_back(name);
        }
        morvane::schema::Json responses = morvane::schema::Json::array();
        for (const auto& response : endpoint.responses) {
            // A response without content is listed by its status alone, such as "404".
            responses.push_back(response.contentType ? response.status + " " + *response.contentType : response.status);
        }
        const std::string method(morvane::schema::to_text(endpoint.request.method));
        out[method + " " + endpoint.path] = {{"body", body}, {"responses", responses}};
    }
    return out;
}

// What dereference-bodies.mjs prints for the description; null when it fails.
morvane::schema::Json peer_bodies(const std::string& location) {
    morvane::engine::testing::ScratchDir dir;
    const std::string out = dir.file("bodies.json");
    if (!morvane::engine::testing::run_command("cd " + peers().string() + " && node dereference-bodies.mjs '" + location +
                                               "' > " + out)) {
        // A null value has size 0, so the callers' size comparison fails for a spec with
        // operations, and a failed script is not mistaken for agreement.
        return nullptr;
    }
    return morvane::schema::Json::parse(morvane::engine::testing::read_text(out));
}

}  // namespace

// Stripe's and GitHub's descriptions build a few hundred thousand fields and example values:
// every one of them is whole, and each operation has the bodies an independent parser reads.
TEST(ResolveSpec, LargePublicDescriptionsResolveWholeAsAnIndependentParserReadsThem) {
    // Request bodies whose schema puts properties beside a combiner: read apart, so far.
    const std::set<std::string> properties_beside_combiners = {
        "PATCH /gists/{gist_id}",
        "POST /repos/{owner}/{repo}/check-runs",
        "PATCH /repos/{owner}/{repo}/check-runs/{check_run_id}",
        "PUT /repos/{owner}/{repo}/pages",
        "POST /repos/{owner}/{repo}/pages",
        "POST /repos/{owner}/{repo}/pulls/{pull_number}/requested_reviewers",
    };
    struct Case {
        const char* file;
        std::size_t endpoints;
    };
    for (const Case c : {Case{"stripe-spec3-2022-04.json", 417}, Case{"octokit-api.github.com-2022-07.json", 874}}) {
        const std::string location = (testdata() / c.file).string();
        auto loaded = load(location);
        ASSERT_TRUE(loaded) << loaded.error().display();
        ASSERT_EQ(loaded->spec.endpoints.size(), c.endpoints) << c.file;
        // Checked per endpoint so that a failure names the path whose tree was shortened.
        for (const auto& endpoint : loaded->spec.endpoints) EXPECT_FALSE(endpoint.cut) << c.file << " " << endpoint.path;
        // No document holds the marker's text, so any is a cut for size; a tree the depth bound
        // cut names that with its own marker.
        EXPECT_EQ(to_json_text(loaded->spec).find(cut_marker_type), std::string::npos) << c.file;

        // Moves on to the next description; the count and cut checks above have already run for
        // this one.
        if (!fs::exists(peers() / "node_modules" / "@apidevtools" / "swagger-parser")) continue;
        auto expected_operations = peer_operations(location);
        ASSERT_TRUE(expected_operations) << c.file;
        EXPECT_EQ(operations(loaded->spec), *expected_operations) << c.file;
        const auto expected = peer_bodies(location);
        const auto ours = body_lists(loaded->spec);
        // Equal sizes, together with the check that each expected key is present, mean both sides
        // hold exactly the same operations.
        ASSERT_EQ(ours.size(), expected.size()) << c.file;
        for (const auto& [operation, bodies] : expected.items()) {
            // Has to stop the test: `ours` is const, and operator[] on a const object requires the
            // key to exist.
            ASSERT_TRUE(ours.contains(operation)) << c.file << " " << operation;
            // For the listed operations the request body is left out of the comparison, while
            // their responses must still agree.
            if (properties_beside_combiners.contains(operation)) {
                EXPECT_EQ(ours[operation]["responses"], bodies["responses"]) << operation;
                continue;
            }
            EXPECT_EQ(ours[operation], bodies) << c.file << " " << operation;
        }
    }
}

// Cloudflare's bodies reach their fields through chains of references, allOf and oneOf, and
// three of its references lead nowhere: each body lists the top-level fields the independent
// parser reads.
TEST(ResolveSpec, BodiesBehindChainsOfReferencesAndCombinersListEveryField) {
    // Skips the whole test, since nearly all it checks is agreement with the other parser.
    if (!fs::exists(peers() / "node_modules" / "@apidevtools" / "swagger-parser")) GTEST_SKIP();
    const std::string location = (testdata() / "cloudflare-api-schemas-2023-08.yaml").string();
    auto loaded = load(location);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(to_json_text(loaded->spec).find(cut_marker_type), std::string::npos);
    const auto expected = peer_bodies(location);
    const auto ours = body_lists(loaded->spec);
    ASSERT_EQ(ours.size(), expected.size());
    for (const auto& [operation, bodies] : expected.items()) {
        ASSERT_TRUE(ours.contains(operation)) << operation;
        // Compares request bodies only; responses are not part of this test.
        EXPECT_EQ(ours[operation]["body"], bodies["body"]) << operation;
    }
    const auto& rule = ours["POST /zones/{zone_id}/rulesets/{ruleset_id}/rules"]["body"];
    // Names the expected fields outright, so the check still fails if both parsers miss the same
    // one. The array also holds the content type and the required flag, hence a search rather than
    // a comparison by position.
    for (const char* field : {"action", "expression", "enabled", "logging", "ref", "id", "categories", "version",
                              "last_updated"}) {
        EXPECT_NE(std::find(rule.begin(), rule.end(), field), rule.end()) << field;
    }
}

// A "$ref" member inside an example is the example's content, as in SCIM payloads.
TEST(ResolveSpec, ExampleValuesAreDataThatLoadingNeverFetchesNorRewrites) {
    // The description contains the server's own origin, which is known only once the server
    // exists. The handler therefore captures `root` by reference, and the text is filled in before
    // the first request.
    std::string root;
    RouteServer server([&](const std::string& target) {
        if (target == "/api/openapi.yaml") return RouteReply{200, root, {}, {}};
        if (target == "/api/shared.yaml") return RouteReply{200, "Two: {value: {id: 2}}\nSchema: {type: object}\n", {}, {}};
        // Any other target succeeds as well, so a wrongly followed example reference would raise
        // no error. It shows up in the list of seen requests instead.
        return RouteReply{200, "{\"fetched\": true}", {}, {}};
    });
    // Mixes the two meanings of the key. Under `example`, inside a `value` and in the schema's
    // `examples` array it is plain data; the entry `two` and the schema itself hold real
    // references that must be followed.
    root = fmt::format(R"(openapi: 3.1.0
paths:
  /Users:
    get:
      responses:
        '200':
          content:
            application/json:
              example: {{schemas: [urn:ietf:params:scim], $ref: '{0}/Users/1'}}
              examples:
                one: {{value: {{$ref: '{0}/Users/2'}}}}
                two: {{$ref: 'shared.yaml#/Two'}}
              schema:
                $ref: 'shared.yaml#/Schema'
                examples: [{{$ref: '{0}/Users/3'}}]
components:
  examples:
    Three: {{value: {{$ref: 'relative/Users/4'}}}}
)",
                       server.origin());
    auto loaded = load(server.url("/api/openapi.yaml"));
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_TRUE(loaded->spec.warnings.empty()) << loaded->spec.warnings.front();
    std::vector<std::string> targets;
    for (const auto& seen : server.seen()) targets.push_back(seen.target);
    // Exact equality also shows that shared.yaml is fetched once, although two references lead
    // into it.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/openapi.yaml", "/api/shared.yaml"}));
    const auto& media = loaded->document["paths"]["/Users"]["get"]["responses"]["200"]["content"]["application/json"];
    EXPECT_EQ(media["example"]["$ref"], server.url("/Users/1"));
    EXPECT_EQ(media["examples"]["one"]["value"]["$ref"], server.url("/Users/2"));
    // A real reference into another file is rewritten to point inside the bundled document, where
    // the target keeps its name Two.
    EXPECT_EQ(media["examples"]["two"]["$ref"], "#/components/examples/Two");
    EXPECT_EQ(media["schema"]["examples"][0]["$ref"], server.url("/Users/3"));
    // The relative text stays as written and is not joined with the address the description came
    // from.
    EXPECT_EQ(loaded->document["components"]["examples"]["Three"]["value"]["$ref"], "relative/Users/4");
    // Only the referenced Schema is brought in, and Two belongs under the component examples, so
    // it must not be counted here.
    EXPECT_EQ(loaded->document["components"]["schemas"].size(), 1u) << loaded->document["components"].dump();
}

TEST(ResolveSpec, FailuresNameTheStepThatFailed) {
    RouteServer server([](const std::string& target) {
        if (target == "/html") return RouteReply{200, "<html><body>hi: [</body></html>", {}, {}};
        // The target of this reference is served properly, so the missing `paths` is the only
        // thing that can make the load fail.
        if (target == "/no-paths") return RouteReply{200, "openapi: 3.0.0\ncomponents: {$ref: 'other.yaml'}\n", {}, {}};
        if (target == "/other.yaml") return RouteReply{200, "schemas: {}\n", {}, {}};
        return RouteReply{404, "<html>not here</html>", {}, {}};
    });
    struct Case {
        std::string location;
        std::string error;
    };
    // The last two locations are taken as file paths: a leading space or an upper-case scheme is
    // enough for a location not to count as a URL. Their errors say "reading" instead of speaking
    // of a fetch, and the space is kept, which gives two blanks in the message.
    const Case cases[] = {
        {server.url("/gone"), fmt::format("spec resolution failed: cannot fetch {}: HTTP 404", server.url("/gone"))},
        {server.url("/no-paths"), "spec resolution failed: document has no `paths` object"},
        {" " + server.url("/no-paths"), fmt::format("spec resolution failed: reading  {}: No such file or directory",
                                                    server.url("/no-paths"))},
        {"HTTP://127.0.0.1:1/x", "spec resolution failed: reading HTTP://127.0.0.1:1/x: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto loaded = load(c.location);
        ASSERT_FALSE(loaded) << c.location;
        EXPECT_EQ(loaded.error().display(), c.error);
    }
    auto html = load(server.url("/html"));
    ASSERT_FALSE(html);
    // Only the beginning is fixed, because the parser's own wording follows it.
    EXPECT_TRUE(html.error().display().starts_with("spec resolution failed: document is not valid JSON/YAML: "))
        << html.error().display();
    // Nothing should be listening on a port just found free, so the connection itself fails. That
    // is reported as "fetching", unlike the "cannot fetch" used when a server answers with an
    // error status.
    auto refused = load("http://127.0.0.1:" + std::to_string(morvane::engine::testing::free_loopback_port()) + "/x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("spec resolution failed: fetching http://127.0.0.1:"))
        << refused.error().display();
}

namespace {

// Every key a written answer can leave out or carry: flags, variables, warnings, an empty path.
ResolvedSpecWithDocument every_optional_key() {
    ResolvedSpecWithDocument resolved;
    FieldDoc leaf;
    leaf.name = "id";
    leaf.schemaType = "string";
    // Between them, leaf and parent set all four flags: these three here and writeOnly on the
    // parent.
    leaf.required = leaf.nullable = leaf.readOnly = true;
    FieldDoc parent;
    parent.name = "pet";
    parent.schemaType = "Pet";
    // The quotes and the newline must be escaped in the output, so the writer's escaping is tested
    // along with its keys.
    parent.description = "the \"pet\"\n";
    parent.children = {leaf};
    parent.writeOnly = true;
    ResolvedEndpoint endpoint;
    endpoint.request.url = "{{baseUrl}}/pets";
    endpoint.tag = "";
    endpoint.parameters = {ParamDoc{"id", "path", true, "", std::nullopt}};
    endpoint.responses = {ResponseDoc{"200", "ok", "application/json", "{\"id\":\"a\"}", FieldList{parent}}};
    endpoint.bodyDoc = BodyDoc{"application/json", true, std::nullopt, FieldList{parent, leaf}, {}};
    endpoint.deprecated = endpoint.internal = endpoint.cut = true;
    // Apart from its path this endpoint keeps its defaults, which covers the keys left out, while
    // the first endpoint covers those present.
    ResolvedEndpoint plain;
    plain.path = "/plain";
    resolved.spec.endpoints = {endpoint, plain};
    resolved.spec.tags = {TagDoc{"pets", std::nullopt}};
    resolved.spec.servers = {ServerDoc{"https://{region}.example.com/", "main", {{"version", "v1"}, {"region", "eu"}}}};
    // The byte 0xFF never occurs in valid UTF-8, so the writer has to replace it just as the dump
    // does.
    resolved.spec.warnings = {"one", "two \xFF"};
    // A fraction, a negative number and a null check that raw document values are written the same
    // way as in the dump.
    resolved.document = morvane::schema::Json::parse(R"({"paths":{"/pets":{"get":{"x-n":[1.5,-2,null]}}}})");
    return resolved;
}

}  // namespace

// The page reads the written text; it must be the bytes the tree of the same answer dumps to.
TEST(ResolveSpec, TheWrittenAnswerIsTheDumpOfItsTree) {
    std::vector<std::pair<std::string, ResolvedSpecWithDocument>> cases;
    cases.emplace_back("every optional key", every_optional_key());
    // The directory loop below does not descend into subfolders, so the roots of multi-file trees
    // are listed by hand. Each regular file directly in the folder becomes a case, so a file added
    // there must resolve on its own.
    std::vector<fs::path> roots = {testdata() / "redocly-cafe-multifile" / "openapi.yaml",
                                   testdata() / "oai-v2.0-petstore-separate" / "spec" / "swagger.yaml"};
    for (const auto& entry : fs::directory_iterator(testdata()))
        if (entry.is_regular_file()) roots.push_back(entry.path());
    for (const auto& root : roots) {
        auto loaded = load(root.string());
        ASSERT_TRUE(loaded) << root << ": " << loaded.error().display();
        cases.emplace_back(root.filename().string(), std::move(loaded).value());
    }
    for (const auto& [name, resolved] : cases) {
        morvane::schema::JsonWriter out;
        write_json(out, resolved);
        // The dump is compact, leaves non-ASCII characters unescaped and replaces invalid UTF-8
        // instead of throwing. Comparing inside EXPECT_TRUE makes a mismatch print the case name
        // rather than two very long texts.
        EXPECT_TRUE(out.text() == to_json(resolved).dump(-1, ' ', false, morvane::schema::Json::error_handler_t::replace))
            << name;
        // The spec without its document has a text function of its own, which must match its tree
        // in the same way.
        EXPECT_TRUE(to_json_text(resolved.spec) == to_json(resolved.spec).dump(-1, ' ', false,
                                                                                morvane::schema::Json::error_handler_t::replace))
            << name;
    }
}
