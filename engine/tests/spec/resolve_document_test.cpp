/*
 * Turns small OpenAPI documents into resolved specs and compares the endpoints, requests,
 * parameters, bodies and responses that come out. The YAML texts go through yaml_doc and then
 * resolve_spec_document, often by way of resolved(), and the results are compared member by member
 * or as JSON text, where key order and left-out keys count as well. Another test reads documents
 * from a test data directory found through an environment variable. The last test builds a
 * document in code that grows far past the size bounds and measures the result with the counting
 * helpers placed before it. The tests share no changing state, so they can run in any order.
 */
#include "morvane/engine/spec/resolve_document.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/spec/schema_fields.hpp"

#include "spec/yaml_doc.hpp"
#include "support/peers.hpp"

using namespace morvane::engine::spec;
using morvane::schema::Json;

namespace {

// Reports a failed resolution with ADD_FAILURE, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with an empty spec, so a caller must check
// the number of endpoints before it indexes them.
ResolvedSpec resolved(std::string_view yaml) {
    auto spec = resolve_spec_document(yaml_doc(yaml));
    if (!spec) {
        ADD_FAILURE() << spec.error().display();
        return {};
    }
    return std::move(spec).value();
}

// The result points into the given spec, so the caller has to keep that spec in a variable;
// passing a temporary would leave the reference dangling. When there are no endpoints, the static
// empty one keeps the reference valid while the EXPECT records the failure.
const ResolvedEndpoint& only_endpoint(const ResolvedSpec& spec) {
    EXPECT_EQ(spec.endpoints.size(), 1u);
    static const ResolvedEndpoint none;
    return spec.endpoints.empty() ? none : spec.endpoints.front();
}

std::filesystem::path spec_testdata() {
    // getenv gives null when the variable is unset, and a path must not be built from null. The
    // empty text used instead makes the result ../shared/testdata/openapi, relative to the working
    // directory.
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    return std::filesystem::path(root ? root : "") / ".." / "shared" / "testdata" / "openapi";
}

}  // namespace

TEST(ResolveSpecDocument, PathsMustBeAnObject) {
    // The first text lacks the key, the next two hold it with the wrong type, and the last is not
    // an object at its root. The four share one message, so a caller cannot tell them apart by the
    // error.
    for (const char* doc : {"openapi: 3.0.0", "paths: []", "paths: text", "[1]"}) {
        auto spec = resolve_spec_document(yaml_doc(doc));
        // Has to be an ASSERT: the next line reads error(), which exists only when the resolution
        // failed.
        ASSERT_FALSE(spec) << doc;
        EXPECT_EQ(spec.error().display(), "spec resolution failed: document has no `paths` object");
    }
    // An empty object is accepted, unlike a missing one. The exact text also shows that an empty
    // server list is left out, while empty tags and endpoints are written as empty lists.
    auto empty = resolved("paths: {}");
    EXPECT_EQ(to_json_text(empty), R"({"tags":[],"endpoints":[]})");
    // From 3.1 a document may hold only components or webhooks.
    for (const char* doc : {"{openapi: 3.1.0, components: {schemas: {}}}", "{openapi: 3.2.0, webhooks: {}}"}) {
        EXPECT_TRUE(resolved(doc).endpoints.empty()) << doc;
    }
    // The allowance for documents without paths has three limits: it does not reach 3.0.3, it does
    // not excuse a `paths` of the wrong type beside components, and it needs components or
    // webhooks to be there.
    for (const char* doc : {"{openapi: 3.0.3, components: {}}", "{openapi: 3.1.0, paths: [], components: {}}",
                            "{openapi: 3.1.0}"}) {
        EXPECT_FALSE(resolve_spec_document(yaml_doc(doc))) << doc;
    }
}

// The document writes post before get, yet get comes out first, so the order of the methods within
// a path does not follow the text.
TEST(ResolveSpecDocument, MethodsInFixedOrderAndNamesFallBack) {
    auto spec = resolved(R"(
paths:
  /pets/{petId}:
    post: {summary: ''}
    get: {}
    trace: {operationId: ignored}
  /plain:
    delete: {operationId: removePlain, summary: Remove}
)");
    // Four operations are written and three come out: trace gives no endpoint, even with an
    // operationId.
    ASSERT_EQ(spec.endpoints.size(), 3u);
    EXPECT_EQ(spec.endpoints[0].request.method, morvane::schema::HttpMethod::Get);
    // With neither operationId nor summary the name is made of method and path. The name keeps the
    // single braces of the document, while the URL doubles them to make petId a variable.
    EXPECT_EQ(spec.endpoints[0].request.name, "GET /pets/{petId}");
    EXPECT_EQ(spec.endpoints[0].request.url, "{{baseUrl}}/pets/{{petId}}");
    // A summary that is present but empty is still taken as the name, so there is no fallback to
    // "POST /pets/{petId}". The summary member itself treats the same empty text as absent.
    EXPECT_EQ(spec.endpoints[1].request.name, "");
    EXPECT_FALSE(spec.endpoints[1].summary);
    // Where both are given, operationId goes before summary for the name.
    EXPECT_EQ(spec.endpoints[2].request.name, "removePlain");
    EXPECT_EQ(spec.endpoints[2].summary, "Remove");
}

TEST(ResolveSpecDocument, OperationServersOverridePathItemOverrideDocument) {
    auto spec = resolved(R"(
servers: [{url: 'https://root.example/'}]
paths:
  /a:
    get: {}
  /b:
    servers: [{url: 'https://item.example'}]
    get: {}
    put: {servers: [{url: 'https://op.example'}]}
)");
    ASSERT_EQ(spec.endpoints.size(), 3u);
    EXPECT_EQ(spec.endpoints[0].request.url, "https://root.example/a");
    EXPECT_EQ(spec.endpoints[1].request.url, "https://item.example/b");
    EXPECT_EQ(spec.endpoints[2].request.url, "https://op.example/b");
    // Only the document's own list is kept here. The servers of the path item and of the operation
    // show up in nothing but the URLs, and the text stays as written, with its closing slash.
    ASSERT_EQ(spec.servers.size(), 1u);
    EXPECT_EQ(spec.servers[0].url, "https://root.example/");
}

// Covers how the parameters of the path item and of the operation are merged, and which entries
// drop out on the way.
TEST(ResolveSpecDocument, Parameters) {
    auto spec = resolved(R"(
components:
  parameters:
    Limit: {name: limit, in: query, schema: {type: integer}, description: how many}
paths:
  /items/{id}:
    parameters:
      - {name: id, in: path, required: false, schema: {$ref: '#/components/schemas/Id'}}
      - {name: X-Trace, in: header}
    get:
      parameters:
        - {$ref: '#/components/parameters/Limit'}
        - {$ref: '#/components/parameters/Missing'}
        - {name: session, in: cookie, required: true}
        - {name: X-Trace, in: header, required: true, schema: {type: ''}}
        - {in: query}
        - {name: Accept, in: header, required: true}
        - {name: content-TYPE, in: header, required: true}
        - {name: Authorization, in: header, required: true}
        - {name: Accept, in: query}
)");
    const auto& endpoint = only_endpoint(spec);
    // Query parameters enter the request with an empty value, whether required or not: limit is
    // optional and still present. The cookie parameter enters neither this map nor the headers.
    EXPECT_EQ(endpoint.request.query, (morvane::schema::TextMap{{"Accept", ""}, {"limit", ""}}));
    // Accept, Content-Type and Authorization are left out when declared as headers, whatever their
    // letter case, as content-TYPE shows.
    EXPECT_EQ(endpoint.request.headers, (morvane::schema::TextMap{{"X-Trace", ""}}));
    // Two entries of the path item and nine of the operation make eleven. The unresolved
    // reference, the entry without a name and the three headers drop out, and the second X-Trace
    // replaces the first, which leaves five.
    ASSERT_EQ(endpoint.parameters.size(), 5u);
    // A path parameter comes out as required although the document says false. Its schema refers
    // to an Id that the document does not hold, and the type is then null.
    EXPECT_EQ(to_json(endpoint.parameters[0]).dump(),
              R"({"name":"id","location":"path","required":true,"schemaType":null,"description":null})");
    // The operation's X-Trace takes the path item's place.
    EXPECT_EQ(endpoint.parameters[1].schemaType, "");
    EXPECT_TRUE(endpoint.parameters[1].required);
    EXPECT_EQ(to_json(endpoint.parameters[2]).dump(),
              R"({"name":"limit","location":"query","required":false,"schemaType":"integer","description":"how many"})");
    EXPECT_EQ(endpoint.parameters[3].location, "cookie");
    EXPECT_TRUE(endpoint.parameters[3].required);
    // Accept survives here because names are skipped only for headers; a parameter is told apart
    // by its name together with its location.
    EXPECT_EQ(endpoint.parameters[4].location, "query");
}

TEST(ResolveSpecDocument, RequestBodies) {
    struct Case {
        // YAML for the content map. A second line needs an indent of two spaces, because the test
        // places the text under a key of its own.
        const char* content;
        const char* body_json;
    };
    // The rows fix these choices: JSON is taken over XML even when listed later, and a +json type
    // gets an empty object like a JSON body. A text given as an example stays unquoted, while the
    // first of several named examples is used. In a multipart body, binary format or base64
    // encoding makes a file part; the others get a value in text form, such as "0" for an integer.
    const Case cases[] = {
        {"text/plain: {}", R"({"contentType":"text/plain","content":""})"},
        {"application/vnd.api+json: {}", R"({"contentType":"application/vnd.api+json","content":"{}"})"},
        {"application/xml: {}\n  application/json: {schema: {type: object, properties: {id: {type: integer}}}}",
         R"({"contentType":"application/json","content":"{\n  \"id\": 0\n}"})"},
        {"application/json: {example: plain text}", R"({"contentType":"application/json","content":"plain text"})"},
        // A text made up from a JSON body's schema is a JSON string; a plain-text body takes it as it is.
        {"application/json: {schema: {type: string, format: date}}",
         R"({"contentType":"application/json","content":"\"1970-01-01\""})"},
        {"text/plain: {schema: {type: string, format: date}}", R"({"contentType":"text/plain","content":"1970-01-01"})"},
        {"application/json: {examples: {first: {value: [1]}, second: {value: 2}}}",
         R"({"contentType":"application/json","content":"[\n  1\n]"})"},
        {"multipart/form-data: {schema: {properties: {file: {type: string, format: binary}, note: {type: string},"
         " count: {type: integer}, raw: {contentEncoding: base64}}}}",
         R"({"contentType":"multipart/form-data","content":"","kind":"multipart","parts":[{"name":"file","kind":"file"},)"
         R"({"name":"note","value":""},{"name":"count","value":"0"},{"name":"raw","kind":"file"}]})"},
        {"multipart/form-data: {}", R"({"contentType":"multipart/form-data","content":"","kind":"multipart"})"},
    };
    for (const auto& c : cases) {
        // The content is written once at the top under the anchor &c and used through the alias
        // *c. That lets a row span lines in block style although the path below is written in flow
        // style.
        auto spec = resolved(std::string("content: &c\n  ") + c.content +
                             "\npaths: {/x: {post: {requestBody: {required: true, content: *c}}}}");
        const auto& endpoint = only_endpoint(spec);
        ASSERT_TRUE(endpoint.request.body) << c.content;
        EXPECT_EQ(morvane::schema::write_json(*endpoint.request.body).dump(), c.body_json) << c.content;
        ASSERT_TRUE(endpoint.bodyDoc);
        // The flag stands on the request body, beside the content map, and has to reach the docs
        // whatever media type was chosen.
        EXPECT_TRUE(endpoint.bodyDoc->required);
    }
    // A body that offers no media type gives neither a request body nor docs, even when it is
    // marked as required.
    auto no_content = resolved("paths:\n  /x:\n    post: {requestBody: {required: true, content: {}}}");
    EXPECT_FALSE(only_endpoint(no_content).request.body);
    EXPECT_FALSE(only_endpoint(no_content).bodyDoc);
}

TEST(ResolveSpecDocument, ResponsesAndFlags) {
    auto spec = resolved(R"(
components:
  responses:
    NotFound: {description: gone}
paths:
  /r:
    x-internal: true
    get:
      x-internal: false
      deprecated: true
      tags: [pets, other]
      responses:
        '200':
          description: ''
          content:
            text/plain: {example: hello}
        201:
          content:
            application/json: {example: hello, schema: {properties: {a: {type: string}}}}
        404: {$ref: '#/components/responses/NotFound'}
        default: {description: error}
    put:
      tags: [7, pets]
)");
    ASSERT_EQ(spec.endpoints.size(), 2u);
    const auto& get = spec.endpoints[0];
    EXPECT_EQ(get.tag, "pets");
    EXPECT_TRUE(get.deprecated);
    // The path item says true and the operation says false: the operation cannot take the mark
    // back.
    EXPECT_TRUE(get.internal);
    // The responses keep the order of the document, and `default` is listed like a status code.
    ASSERT_EQ(get.responses.size(), 4u);
    // An empty description becomes null. The example of a text/plain response is not carried over,
    // though its content type is.
    EXPECT_EQ(to_json(get.responses[0]).dump(),
              R"({"status":"200","description":null,"contentType":"text/plain","example":null,"fields":[]})");
    // The key 201 is an unquoted number in the YAML and must still come out as text, like the
    // quoted '200'.
    EXPECT_EQ(get.responses[1].status, "201");
    // An example that is a text is shown without JSON quotes. The fields are read from the schema
    // all the same, although this example does not fit it.
    EXPECT_EQ(get.responses[1].example, "hello");
    ASSERT_EQ(get.responses[1].fields.size(), 1u);
    EXPECT_EQ(to_json(get.responses[2]).dump(),
              R"({"status":"404","description":"gone","contentType":null,"example":null,"fields":[]})");
    EXPECT_EQ(get.responses[3].description, "error");
    const auto& put = spec.endpoints[1];
    // The first entry, 7, is not a text. The tag then stays empty; the later "pets" is not taken
    // in its place.
    EXPECT_FALSE(put.tag);
    EXPECT_TRUE(put.internal);
    EXPECT_FALSE(to_json(put).contains("deprecated"));
}

TEST(ResolveSpecDocument, FollowsReferenceObjectsForOperationsBodiesResponsesAndExamples) {
    auto spec = resolved(R"(
components:
  requestBodies:
    Pet: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Pet'}}}}
    Alias: {$ref: '#/components/requestBodies/Pet'}
  responses:
    Pets:
      description: the pets
      content: {application/json: {examples: {first: {$ref: '#/components/examples/Rex'}}, schema: {$ref: '#/components/schemas/Pet'}}}
    Loop: {$ref: '#/components/responses/Loop'}
  examples:
    Rex: {value: {name: rex, data: {$ref: 'not/followed'}}}
  schemas:
    Pet: {type: object, required: [name], properties: {name: {type: string}}}
  operations:
    list:
      operationId: listPets
      parameters: [{name: limit, in: query}]
      responses: {'200': {$ref: '#/components/responses/Pets'}, '500': {$ref: '#/components/responses/Loop'}}
paths:
  /pets:
    get: {$ref: '#/components/operations/list'}
    post: {operationId: addPet, requestBody: {$ref: '#/components/requestBodies/Alias'}}
    put: {$ref: '#/components/operations/missing'}
)");
    ASSERT_EQ(spec.endpoints.size(), 3u);
    const auto& list = spec.endpoints[0];
    // The whole operation stands behind a reference, so its name, parameters and responses must
    // come from the target.
    EXPECT_EQ(list.request.name, "listPets");
    EXPECT_EQ(list.request.query, (morvane::schema::TextMap{{"limit", ""}}));
    ASSERT_EQ(list.responses.size(), 2u);
    EXPECT_EQ(list.responses[0].description, "the pets");
    EXPECT_EQ(list.responses[0].contentType, "application/json");
    // A $ref inside an example's value is data of the example and must be copied as it stands;
    // following it would alter what the document shows.
    EXPECT_EQ(list.responses[0].example, "{\n  \"name\": \"rex\",\n  \"data\": {\n    \"$ref\": \"not/followed\"\n  }\n}");
    ASSERT_EQ(list.responses[0].fields.size(), 1u);
    // The response refers to itself. It is still listed under its status, with nothing else filled
    // in, and the walk ends.
    EXPECT_EQ(to_json(list.responses[1]).dump(),
              R"({"status":"500","description":null,"contentType":null,"example":null,"fields":[]})");
    const auto& add = spec.endpoints[1];
    // Two references in a row lead to this body, from Alias to Pet, and the required flag is read
    // at the end of them.
    ASSERT_TRUE(add.bodyDoc);
    EXPECT_TRUE(add.bodyDoc->required);
    ASSERT_EQ(add.bodyDoc->fields.size(), 1u);
    // This flag comes from the schema's required list and is independent of the body's own flag
    // checked above.
    EXPECT_TRUE(add.bodyDoc->fields[0].required);
    ASSERT_TRUE(add.request.body);
    EXPECT_EQ(add.request.body->content, "{\n  \"name\": \"\"\n}");
    // An operation whose reference leads nowhere is kept as an empty one, so its name falls back
    // to method and path.
    EXPECT_EQ(spec.endpoints[2].request.name, "PUT /pets");
    EXPECT_TRUE(spec.endpoints[2].responses.empty());
}

TEST(ResolveSpecDocument, JsonFormLeavesOutEmptyAndFalseMembers) {
    auto spec = resolved(R"(
tags: [{name: pets, description: ''}, {description: nameless}]
paths:
  '':
    get: {operationId: root}
)");
    // The tag without a name is dropped, and the empty path adds nothing to the base URL. Query,
    // headers, body, servers and the flags are missing from the text since they are empty or
    // false, whereas tag, summary and bodyDoc are written as null.
    EXPECT_EQ(to_json_text(spec),
              R"({"tags":[{"name":"pets","description":null}],"endpoints":[{"request":{"name":"root","protocol":"http",)"
              R"("method":"GET","url":"{{baseUrl}}"},"tag":null,"summary":null,"description":null,"parameters":[],)"
              R"("responses":[],"bodyDoc":null}]})");
}

TEST(ResolveSpecDocument, PathItemGivenOnlyAsLocalReferenceIsFollowedOnce) {
    auto spec = resolved(R"(
components:
  schemas:
    item: {get: {operationId: viaRef}}
    chain: {$ref: '#/components/schemas/item'}
paths:
  /a: {$ref: '#/components/schemas/item'}
  /b: {$ref: '#/components/schemas/chain'}
  /c: {$ref: '#/components/schemas/item', summary: not only a reference}
)");
    // Only /a gives an endpoint. /b reaches a second reference, which is not followed, and /c has
    // a summary beside its reference, so it does not count as a mere reference.
    ASSERT_EQ(spec.endpoints.size(), 1u);
    EXPECT_EQ(spec.endpoints[0].request.name, "viaRef");
    // The path is the one that uses the reference, not the place the reference points to.
    EXPECT_EQ(spec.endpoints[0].path, "/a");
}

TEST(ResolveSpecDocument, RealWorldDocuments) {
    struct Case {
        const char* file;
        std::size_t endpoints;
        // Null where the first URL is not compared; such a row still has its count and the start
        // of each URL checked.
        const char* first_url;
    };
    // The counts belong to the stored documents, so replacing one of those files means counting
    // its operations anew.
    const Case cases[] = {
        {"oai-v3.0-petstore-expanded.yaml", 4, "https://petstore.swagger.io/v2/pets"},
        {"oai-v2.0-petstore.json", 3, "{{baseUrl}}/pets"},
        {"oai-v3.0-link-example.yaml", 6, "{{baseUrl}}/2.0/users/{{username}}"},
        {"oai-v3.0-callback-example.yaml", 1, "{{baseUrl}}/streams"},
        {"redocly-museum-v3.1.yaml", 8, nullptr},
        {"twilio_api_v2010.json", 197, nullptr},
        {"openai-openapi.yaml", 288, nullptr},
    };
    for (const auto& c : cases) {
        const std::string text = morvane::engine::testing::read_text(spec_testdata() / c.file);
        auto doc = parse_spec_text(text);
        ASSERT_TRUE(doc) << c.file << ": " << doc.error().message;
        auto spec = resolve_spec_document(*doc);
        ASSERT_TRUE(spec) << c.file;
        ASSERT_EQ(spec->endpoints.size(), c.endpoints) << c.file;
        if (c.first_url) {
            EXPECT_EQ(spec->endpoints.at(0).request.url, c.first_url) << c.file;
        }
        for (const auto& endpoint : spec->endpoints) {
            const auto& url = endpoint.request.url;
            // A relative server URL placed in front of a path as it stands would fail here, since
            // a request could not be sent to it.
            EXPECT_TRUE(url.starts_with("{{baseUrl}}") || url.starts_with("http")) << c.file << " " << url;
            // The size bounds must leave documents of this size whole: 288 endpoints and still no
            // cut.
            EXPECT_FALSE(endpoint.cut) << c.file << " " << endpoint.path;
        }
    }
    const auto text = morvane::engine::testing::read_text(spec_testdata() / "oai-v3.1-webhook-example.yaml");
    auto webhooks = resolve_spec_document(yaml_doc(text));
    ASSERT_TRUE(webhooks) << webhooks.error().display();
    EXPECT_TRUE(webhooks->endpoints.empty());
}

namespace {

// Counts a field and everything below it. For 30 fields with 30 children each, where every child
// holds just a depth marker, the result is 30 * (1 + 30) = 930. The other kind of marker is
// counted, which the slack in the test allows for.
std::size_t count_fields(const std::vector<FieldDoc>& fields) {
    std::size_t count = 0;
    for (const FieldDoc& field : fields) {
        // A depth marker stands under a field that was counted, and is not counted itself.
        if (field.schemaType != depth_marker_type) count += 1 + count_fields(field.children);
    }
    return count;
}

// Searches all levels. The type is compared as well as the name, because a depth marker carries
// the same name and must not pass for this one.
bool has_cut_marker(const std::vector<FieldDoc>& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const FieldDoc& field) {
        return (field.name == cut_marker && field.schemaType == cut_marker_type) || has_cut_marker(field.children);
    });
}

// Counts an object or array as one, plus its values; keys are not counted. {"a":[1,2]} gives 4:
// the object, the array and two numbers.
std::size_t count_values(const Json& value) {
    std::size_t count = 1;
    if (value.is_structured()) {
        for (const Json& inner : value) count += count_values(inner);
    }
    return count;
}

// An example cut before it began is the marker text alone, not JSON.
std::size_t count_example(const std::string& text) {
    // The last argument turns exceptions off, so text that is not JSON comes back as a discarded
    // value, counted as one node.
    const Json value = Json::parse(text, nullptr, false);
    return value.is_discarded() ? 1 : count_values(value);
}

// Adds up what was built for one endpoint: the field trees and the examples of its body and of its
// responses. The sum is what the test holds against the bounds.
std::size_t nodes_of(const ResolvedEndpoint& endpoint) {
    std::size_t nodes = endpoint.bodyDoc ? count_fields(endpoint.bodyDoc->fields) : 0;
    if (endpoint.request.body) nodes += count_example(endpoint.request.body->content);
    for (const ResponseDoc& response : endpoint.responses) {
        nodes += count_fields(response.fields);
        if (response.example) nodes += count_example(*response.example);
    }
    return nodes;
}

}  // namespace

// Schemas whose every property refers to the next multiply their trees: 30 properties four
// schemas deep are 27,000 leaves per tree, for every endpoint that shares them. What is built
// stops at the bounds with a marker, per endpoint and over the whole document; a field tree stops
// at the depth that fits.
TEST(ResolveSpecDocument, SharedReferencesFanningOutAreCutAtTheBounds) {
    Json schemas = Json::object();
    constexpr int depth = 4, width = 30, endpoints = 10;
    for (int level = 0; level < depth; ++level) {
        Json properties = Json::object();
        for (int i = 0; i < width; ++i) {
            // S0 to S2 refer to the next schema from each of their properties; S3 ends the chain
            // with plain strings.
            properties["p" + std::to_string(i)] =
                level + 1 < depth ? Json{{"$ref", "#/components/schemas/S" + std::to_string(level + 1)}}
                                  : Json{{"type", "string"}};
        }
        schemas["S" + std::to_string(level)] = Json{{"type", "object"}, {"properties", properties}};
    }
    const Json media = {{"application/json", {{"schema", {{"$ref", "#/components/schemas/S0"}}}}}};
    Json paths = Json::object();
    const Json small = {{"application/json", {{"schema", {{"$ref", "#/components/schemas/S3"}}}}}};
    // Refers straight to S3, so it has only 30 strings to show and stays whole. It is inserted
    // first because the checks below expect it at the front of the endpoints.
    paths["/small"]["post"] = {{"requestBody", {{"content", small}}}, {"responses", {{"204", {{"description", "ok"}}}}}};
    for (int i = 0; i < endpoints; ++i) {
        // Body and response both use S0, so an endpoint asks for four large trees: two of fields
        // and two of example values.
        paths["/e" + std::to_string(i)]["post"] = {{"requestBody", {{"content", media}}},
                                                   {"responses", {{"200", {{"description", "ok"}, {"content", media}}}}}};
    }
    const Json document = {{"openapi", "3.0.0"}, {"paths", paths}, {"components", {{"schemas", schemas}}}};

    auto spec = resolve_spec_document(document);
    ASSERT_TRUE(spec) << spec.error().display();
    ASSERT_EQ(spec->endpoints.size(), std::size_t(endpoints) + 1);
    // Only the endpoints that were cut say so.
    const ResolvedEndpoint& whole = spec->endpoints.front();
    EXPECT_FALSE(whole.cut);
    ASSERT_TRUE(whole.bodyDoc);
    EXPECT_EQ(whole.bodyDoc->fields.size(), std::size_t(width));
    EXPECT_FALSE(to_json(whole).contains("cut"));
    for (std::size_t i = 1; i < spec->endpoints.size(); ++i) {
        EXPECT_TRUE(spec->endpoints[i].cut) << spec->endpoints[i].path;
        // The default of false makes a missing key fail the comparison instead of throwing.
        EXPECT_EQ(to_json(spec->endpoints[i]).value("cut", false), true);
    }
    // Markers are not counted against the bounds: at most one per list under way.
    constexpr std::size_t slack = 200;
    std::size_t total = 0;
    for (const ResolvedEndpoint& endpoint : spec->endpoints) {
        const std::size_t nodes = nodes_of(endpoint);
        EXPECT_LE(nodes, 50'000 + slack) << endpoint.path;
        total += nodes;
    }
    // Ten endpoints of up to 50,000 nodes could reach 500,000 together, so the bound per endpoint
    // alone would not keep this sum.
    EXPECT_LE(total, 250'000 + slack);
    const ResolvedEndpoint& first = spec->endpoints.at(1);
    ASSERT_TRUE(first.bodyDoc);
    // The field tree keeps the whole levels that fit and names where the depth bound cut them.
    ASSERT_EQ(first.bodyDoc->fields.size(), std::size_t(width));
    for (const FieldDoc& field : first.bodyDoc->fields) {
        ASSERT_EQ(field.children.size(), std::size_t(width)) << field.name;
        for (const FieldDoc& child : field.children) {
            ASSERT_EQ(child.children.size(), 1u);
            EXPECT_EQ(child.children.front().name, cut_marker);
            EXPECT_EQ(child.children.front().schemaType, depth_marker_type);
        }
    }
    // The example is cut as well, and the marker has to show in its text so that a reader does not
    // take it for complete.
    EXPECT_NE(first.request.body->content.find(cut_marker), std::string::npos);
    // Past the document's bound an endpoint still lists its first field, then the marker.
    const ResolvedEndpoint& last = spec->endpoints.back();
    ASSERT_FALSE(last.responses.empty());
    EXPECT_TRUE(has_cut_marker(last.responses.front().fields));
}
