/*
 * Exercises a mock HTTP server from the outside. A test opens its own IpcSession, sends mock_start
 * with a parsed OpenAPI document, takes baseUrl from the reply and then makes real requests with
 * curl or a Node client, comparing status, headers and bodies. Where schemas matter, the same
 * schema and bodies are also written to scratch files for a Node script built on ajv, and its
 * line-by-line output is matched against the mock's verdicts. Later steps lean on earlier ones:
 * ports, counters and learned bodies belong to the mock started before them. The environment must
 * provide MORVANE_SOURCE_DIR, curl and a POSIX shell, and node for the comparisons and the
 * kept-alive client.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <morvane/engine/spec/document_text.hpp>
#include <morvane/schema/json.hpp>

#include "support/ipc_session.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::Json;
using testing::IpcSession;

// MORVANE_SOURCE_DIR has to be set before a test runs: getenv returns null for a missing variable,
// and a path can't be built from null.
fs::path source_dir() { return std::getenv("MORVANE_SOURCE_DIR"); }

// The descriptions lie beside the source directory, not in it, hence the step up. A document that
// does not parse marks the test as failed but does not stop it: the caller gets a null Json and
// carries on to its own checks.
Json openapi(const std::string& name) {
    std::ifstream in(source_dir() / "../shared/testdata/openapi" / name, std::ios::binary);
    // Read whole, not a character at a time: the public descriptions are megabytes.
    std::ostringstream text;
    text << in.rdbuf();
    // view() lends the stream's own buffer instead of copying megabytes, so text has to stay alive
    // and unchanged while the parser reads it.
    auto document = engine::spec::parse_spec_text(text.view());
    EXPECT_TRUE(document) << name;
    return document ? std::move(document).value() : Json();
}

// What a shell command printed on standard output.
std::string output_of(const std::string& command) {
    std::string out;
    // The command goes through the shell, so quoting is the caller's job. Only standard output is
    // collected; the exit status is dropped, and a pipe that can't be opened yields the same empty
    // string as a command that prints nothing.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

// Debian's curl: the status, the headers and the body of one request, split by blank lines.
struct CurlReply {
    // Stays 0 when no complete response head came back, for example after a refused connection.
    // The first test relies on that to show that a stopped mock no longer answers.
    int status = 0;
    // Holds the status line too, with CRLF between lines and without the blank line that ends the
    // head. Tests search it for substrings, so the spelling and case of header names count.
    std::string headers;
    std::string body;
};

// The -i flag puts the response head in front of the body on standard output, which is what the
// splitting below depends on. A request that hangs is given up after 20 seconds. The arguments
// land in a shell command unescaped, so callers quote them.
CurlReply curl(const std::string& arguments) {
    const std::string text = output_of("curl -s -i --max-time 20 " + arguments);
    CurlReply reply;
    // curl prints an interim 100 Continue head first when it sent Expect.
    std::string rest = text;
    while (rest.starts_with("HTTP/1.1 100")) rest = rest.substr(rest.find("\r\n\r\n") + 4);
    // The first blank line ends the head. Later blank lines belong to the body and must stay in
    // it, so the search is not repeated.
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    reply.headers = rest.substr(0, end);
    reply.body = rest.substr(end + 4);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9:
    // "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::stoi(reply.headers.substr(9, 3));
    return reply;
}

// Returns the whole reply, holding either "result" or "error", and asserts nothing, so that tests
// can also use it for starts that must fail. Starting an id that is already running restarts that
// provider, as the last test shows.
Json start(IpcSession& ipc, const std::string& id, const std::string& name, const Json& document,
           const Json& options = nullptr) {
    Json args = {{"providerId", id}, {"providerName", name}, {"document", document}};
    // A null leaves the key out altogether, so the server's defaults apply. Any other value is
    // passed on unchecked, even one of the wrong type, which the last test uses with the string
    // "fast".
    if (!options.is_null()) args["options"] = options;
    return ipc.call("mock_start", args);
}

TEST(MockIpcTest, StartsWithDefaultsAndAnswersCurlAsDeclared) {
    IpcSession ipc("mock-ipc");
    const Json started = start(ipc, "pets", "Pets", openapi("oai-v3.0-petstore-expanded.yaml"));
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const Json& status = started["result"];
    // Compared as text, so the order of the keys and the written form 0.0 count as well as the
    // values.
    EXPECT_EQ(status["options"].dump(),
              R"({"port":0,"validateRequests":true,"validationStatus":400,"faultRate":0.0,"faultStatuses":[],"faultSeed":null,"exposeOnLan":false})");
    // The options still say port 0, which asks for any free port; the port actually bound is
    // reported apart from them in the status. The check for zero is fatal because the requests
    // below need a real port.
    const int port = status["port"].get<int>();
    ASSERT_NE(port, 0);
    EXPECT_EQ(status["baseUrl"], fmt::format("http://127.0.0.1:{}", port));
    EXPECT_EQ(status["endpoints"], 4);
    const std::string base = status["baseUrl"];

    const CurlReply list = curl(base + "/pets");
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.headers.find("x-morvane-mock: 1"), std::string::npos) << list.headers;
    EXPECT_NE(list.headers.find("x-morvane-mock-operation: GET /pets"), std::string::npos) << list.headers;

    // HTTP methods are case-sensitive and curl sends the -X word unchanged, so "get" is an unknown
    // method and not a GET. It must be refused just like TRACE, with 501 and not the 405 of a
    // known method that a path lacks.
    for (const char* method : {"TRACE", "get"}) {
        const CurlReply refused = curl(fmt::format("-X {} {}/pets", method, base));
        EXPECT_EQ(refused.status, 501) << method;
        // The doubled braces are fmt's escape for single ones. The message repeats the method as
        // it was sent, so the second round expects a lower-case "get".
        EXPECT_EQ(refused.body, fmt::format(R"({{"error":"this method is not part of the OpenAPI vocabulary","problems":["{} is not one of GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS"],"source":"morvane-mock"}})", method));
    }

    // With --data-binary and no -X, curl sends a POST. The body itself is good JSON, so the
    // declared media type is the only thing left to complain about, and the complaint must appear
    // in a response header.
    const CurlReply wrong_type = curl("-H 'Content-Type: text/plain' --data-binary '{\"name\":\"rex\"}' " + base + "/pets");
    EXPECT_EQ(wrong_type.status, 400);
    EXPECT_NE(wrong_type.headers.find(
                  "x-morvane-mock-violation: Content-Type \"text/plain\" does not match the declared \"application/json\""),
              std::string::npos)
        << wrong_type.headers;

    const fs::path scratch = testing::scratch_dir("mock-bodies");
    // The two sizes stand on either side of the limit: 8388608 is 8 * 1024 * 1024 and is still
    // read, one byte more is not. Both bodies are plain spaces, so size alone turns the 400 into a
    // 413.
    for (std::size_t size : {std::size_t{8388608}, std::size_t{8388609}}) {
        const fs::path file = scratch / std::to_string(size);
        // The unnamed stream is destroyed at the semicolon, which flushes and closes the file
        // before curl opens it. A named stream would need an explicit close here.
        std::ofstream(file, std::ios::binary) << std::string(size, ' ');
        // The @ form makes curl read the body from the file; eight megabytes would not fit in a
        // shell argument.
        const CurlReply big = curl(fmt::format("-H 'Content-Type: application/json' --data-binary @{} {}/pets",
                                               file.string(), base));
        if (size == 8388608) {
            // Only white space: validation reports the missing body, not its size.
            EXPECT_EQ(big.status, 400) << big.body;
        } else {
            EXPECT_EQ(big.status, 413);
            EXPECT_EQ(big.body,
                      R"({"error":"request body is larger than this mock will read","problems":["8388609 bytes, limit is 8388608"],"source":"morvane-mock"})");
        }
    }

    // A browser's preflight for a request with a non-simple header, then the request itself.
    const CurlReply preflight = curl("-X OPTIONS -H 'Origin: http://other.test' -H 'Access-Control-Request-Method: GET' "
                                     "-H 'Access-Control-Request-Headers: x-trace' " + base + "/pets");
    // The mock answers the preflight itself with 204 and no validation error. The wildcard for
    // allowed headers is what lets a browser go on to send x-trace, a name the server has not been
    // told about.
    EXPECT_EQ(preflight.status, 204);
    for (const char* header : {"access-control-allow-origin: *", "access-control-allow-headers: *",
                               "access-control-allow-methods: GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS"}) {
        EXPECT_NE(preflight.headers.find(header), std::string::npos) << preflight.headers;
    }
    // Without the expose list, script in a browser could not read the x-morvane-mock headers of a
    // cross-origin answer, even though they were sent.
    const CurlReply cross = curl("-H 'Origin: http://other.test' -H 'X-Trace: 1' " + base + "/pets");
    EXPECT_NE(cross.headers.find("access-control-expose-headers: x-morvane-mock, x-morvane-mock-operation"), std::string::npos)
        << cross.headers;

    const Json listed = ipc.call("mock_status", Json::object());
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(listed["result"].size(), 1u);
    const Json& stats = listed["result"][0]["stats"];
    // The preflight counts nothing.
    EXPECT_EQ(stats["served"], 2);
    // Five requests were refused so far, yet the count is two. That matches the two bodies that
    // failed validation with 400; the two 501 answers and the 413 are left out. The two served
    // ones are the plain GET and the one with an Origin.
    EXPECT_EQ(stats["rejected"], 2);
    EXPECT_EQ(stats["violations"].size(), 2u);
    EXPECT_TRUE(ipc.call("mock_stop", {{"providerId", "pets"}})["result"].is_null());
    // Status 0 means curl got no response at all, so the listener is gone and not merely answering
    // with an error.
    EXPECT_EQ(curl(base + "/pets").status, 0);
}

TEST(MockIpcTest, RoutesBelowTheServerPrefixAndServesLargeSpecs) {
    IpcSession ipc("mock-ipc");
    const Json museum = start(ipc, "museum", "Museum", openapi("redocly-museum-v3.1.yaml"));
    ASSERT_TRUE(museum.contains("result")) << museum.dump();
    const std::string base = museum["result"]["baseUrl"];
    // The prefix comes from the description's server URL. The route is found with the whole prefix
    // and with none, but a prefix that lacks its last segment, museum-api, is an unknown path and
    // gives 404.
    EXPECT_EQ(curl(base + "/_mock/docs/openapi/museum-api/museum-hours").status, 200);
    EXPECT_EQ(curl(base + "/museum-hours").status, 200);
    EXPECT_EQ(curl(base + "/_mock/docs/openapi/museum-hours").status, 404);

    const Json twilio = start(ipc, "twilio", "Twilio", openapi("twilio_api_v2010.json"));
    // The reply can be very large for this description, so a failure prints only its first 500
    // characters.
    ASSERT_TRUE(twilio.contains("result")) << twilio.dump().substr(0, 500);
    EXPECT_GT(twilio["result"]["endpoints"].get<int>(), 100);
    const std::string twilio_base = twilio["result"]["baseUrl"];
    EXPECT_EQ(curl(twilio_base + "/2010-04-01/Accounts.json").status, 200);
    // The path exists but declares no PUT, so the answer is 405; an unknown path, as in the museum
    // check above, gives 404.
    EXPECT_EQ(curl("-X PUT " + twilio_base + "/2010-04-01/Accounts.json").status, 405);

    // Both mocks run side by side in one session under their own ids, each on its own base URL,
    // and one status call lists them together.
    const Json listed = ipc.call("mock_status", Json::object());
    ASSERT_EQ(listed["result"].size(), 2u);
    EXPECT_EQ(listed["result"][0]["providerName"], "Museum");
    EXPECT_EQ(listed["result"][1]["providerName"], "Twilio");
    ipc.call("mock_stop", {{"providerId", "museum"}});
    ipc.call("mock_stop", {{"providerId", "twilio"}});
    // With nothing running, the status is an empty array and not null, so a caller can iterate
    // over it without a special case.
    EXPECT_EQ(ipc.call("mock_status", Json::object())["result"], Json::array());
}

// The shapes real descriptions use: shared parameters redeclared, schemas by name, enums,
// alternatives, 3.1 type lists, and allOf chains longer than the depth limit.
const char* const agreeing_document = R"(
openapi: 3.1.0
paths:
  /notes:
    parameters:
      - {name: apiKey, in: query, required: true}
    post:
      parameters:
        - {name: apiKey, in: query, required: false}
        - {name: Content-Type, in: header, required: true}
        - {name: Accept, in: header, required: true}
        - {name: Authorization, in: header, required: true}
      requestBody: {$ref: '#/components/requestBodies/Note'}
      responses:
        '201': {$ref: '#/components/responses/Box'}
  /boxes:
    get:
      responses:
        '200': {$ref: '#/components/responses/Box'}
components:
  requestBodies:
    Note:
      required: true
      content: {application/json: {schema: {$ref: '#/components/schemas/Note'}}}
  responses:
    Box:
      description: a box
      content: {application/json: {schema: {$ref: '#/components/schemas/Box0'}}}
  schemas:
    Kind: {type: string, enum: [text, list]}
    Owner: {type: object, properties: {id: {type: integer}}}
    Note:
      type: object
      required: [content]
      properties:
        content: {$ref: '#/components/schemas/Kind'}
        owner: {$ref: '#/components/schemas/Owner'}
        tag: {oneOf: [{type: string}, {type: integer}]}
        anything: {description: any value}
        level: {type: [integer, 'null']}
    Box0: {allOf: [{$ref: '#/components/schemas/Box1'}, {type: object, required: [a], properties: {a: {type: string}}}]}
    Box1: {allOf: [{$ref: '#/components/schemas/Box2'}, {type: object, required: [b], properties: {b: {type: integer}}}]}
    Box2: {allOf: [{$ref: '#/components/schemas/Box3'}, {type: object, required: [c], properties: {c: {type: boolean}}}]}
    Box3: {allOf: [{$ref: '#/components/schemas/Box4'}, {type: object, required: [d], properties: {d: {type: [object, 'null'], properties: {e: {const: 5}}}}}]}
    Box4: {allOf: [{$ref: '#/components/schemas/Id'}, {type: object, required: [kind], properties: {kind: {$ref: '#/components/schemas/Kind'}}}]}
    Id: {type: object, required: [id], properties: {id: {type: string, const: box-1}}}
)";

// Sends hand-written bodies with known verdicts first, then has ajv check the answers that the
// mock makes up from the same document. The first half needs no Node packages.
TEST(MockIpcTest, AcceptsWhatTheDocumentAllowsAndRefusesWhatItForbids) {
    IpcSession ipc("mock-ipc");
    const Json started = start(ipc, "notes", "Notes", engine::spec::parse_spec_text(agreeing_document).value());
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string base = started["result"]["baseUrl"];
    struct Case {
        const char* body;
        int status;
    };
    // The accepted bodies cover each optional property once: a tag as integer and as string, a
    // level as null and as integer, and a property without a type that takes an array or a string.
    // The refused ones break one rule each, except the last, which lacks the required content and
    // also has a tag that is neither string nor integer.
    const Case cases[] = {
        {R"({"content":"text"})", 201},
        {R"({"content":"list","tag":3,"anything":[1],"level":null,"owner":{"id":1}})", 201},
        {R"({"content":"text","tag":"x","anything":"y","level":2})", 201},
        {R"({"content":12345})", 400},
        {R"({"content":"text","owner":5})", 400},
        {R"({"content":"text","level":"high"})", 400},
        {R"({"tag":true})", 400},
    };
    for (const Case& c : cases) {
        // No apiKey is sent although the path level requires it: the operation declares the same
        // name and location again with required false, and that one wins. Authorization is not
        // sent either; OpenAPI ignores header parameters named Accept, Content-Type or
        // Authorization, so its required flag must not cause a 400.
        const CurlReply reply = curl(fmt::format("-H 'Content-Type: application/json' --data-binary '{}' {}/notes", c.body, base));
        EXPECT_EQ(reply.status, c.status) << c.body << "\n" << reply.headers << "\n" << reply.body;
    }

    // The generated answers, checked by an independent validator against the document's schema.
    const Json document = engine::spec::parse_spec_text(agreeing_document).value();
    std::vector<Json> bodies;
    // Both operations answer with the same Box response, reached once by GET and once by POST, so
    // one schema can judge both bodies.
    const std::string requests[] = {base + "/boxes",
                                    "-H 'Content-Type: application/json' --data-binary '{\"content\":\"text\"}' " + base + "/notes"};
    for (const std::string& request : requests) {
        const CurlReply reply = curl(request);
        // Fatal, because an error body must not slip into the list that is checked against the
        // Box0 schema.
        ASSERT_LT(reply.status, 300) << request << " " << reply.body;
        bodies.push_back(Json::parse(reply.body));
    }
    // Without the Node packages the test ends here as passed, not as skipped, since the request
    // cases above have already been checked.
    if (!fs::exists(source_dir() / "tests/peers/node_modules/ajv")) return;
    const fs::path scratch = testing::scratch_dir("mock-generated");
    // The reference sits beside a copy of the document's components, so that
    // "#/components/schemas/..." resolves within this one file, for the first reference and for
    // those nested inside the schemas.
    Json schema = {{"$ref", "#/components/schemas/Box0"}, {"components", document["components"]}};
    std::ofstream(scratch / "schema.json") << schema.dump();
    std::ofstream(scratch / "bodies.json") << Json(bodies).dump();
    // The script is named relative to the peers directory, hence the cd in the same command. The
    // scratch paths are quoted in case they contain spaces.
    const std::string verdicts = output_of(fmt::format("cd '{}' && node validate-instance.mjs '{}' '{}'",
                                                       (source_dir() / "tests/peers").string(),
                                                       (scratch / "schema.json").string(), (scratch / "bodies.json").string()));
    // One line per body, in the order of the file. Box0 reaches id only at the far end of Box1 to
    // Box4, so two valid lines mean that no required member among a, b, c, d, kind and id was lost
    // along the chain.
    EXPECT_EQ(verdicts, "valid\nvalid\n") << Json(bodies).dump();
    ipc.call("mock_stop", {{"providerId", "notes"}});
}

// Schemas whose keywords apply together: properties beside each combiner, and the direction
// flags. Every body gets the mock's verdict and ajv's on the same schema.
const char* const combined_document = R"(
openapi: 3.1.0
paths:
  /check-runs:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/CheckRun'}}}}
      responses: {'201': {description: made, content: {application/json: {schema: {$ref: '#/components/schemas/CheckRun'}}}}}
  /gists:
    patch:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Gist'}}}}
      responses: {'200': {description: changed, content: {application/json: {schema: {$ref: '#/components/schemas/Gist'}}}}}
  /labels:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Label'}}}}
      responses: {'201': {description: made, content: {application/json: {schema: {$ref: '#/components/schemas/Label'}}}}}
  /customers:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Customer'}}}}
      responses: {'201': {description: made, content: {application/json: {schema: {$ref: '#/components/schemas/Customer'}}}}}
  /members:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Member'}}}}
      responses: {'201': {description: made, content: {application/json: {schema: {$ref: '#/components/schemas/Member'}}}}}
components:
  schemas:
    CheckRun:
      type: object
      required: [name, head_sha]
      properties: {name: {type: string, minLength: 1}}
      allOf:
        - {$ref: '#/components/schemas/Sha'}
        - properties:
            details_url: {type: string, format: uri}
            attempts: {type: integer, minimum: 1, exclusiveMinimum: 1}
    Sha: {type: object, properties: {head_sha: {type: string, minLength: 7}}}
    Gist:
      type: object
      properties: {description: {type: string}}
      anyOf:
        - {required: [description]}
        - {required: [files], properties: {files: {type: object, properties: {name: {type: string}}}}}
        - {required: [files], properties: {files: {type: object, required: [name]}}}
    Label:
      type: object
      properties: {color: {type: string}}
      oneOf:
        - required: [name]
          properties: {name: {type: string, minLength: 3}, color: {const: red}}
    Customer:
      type: object
      required: [id, display_name, password]
      anyOf: [{required: [id, display_name]}, {required: [id, code]}]
      properties:
        code: {type: string}
        id: {type: string, readOnly: true}
        display_name: {type: string}
        password: {type: string, writeOnly: true}
        custom_fields:
          type: array
          items:
            properties: {id: {type: string}, value: {type: string}}
            anyOf: [{required: [id]}, {required: [value]}]
    Member:
      type: object
      properties: {email: {type: string}, login: {type: string}, role: {type: string}}
      oneOf: [{required: [email]}, {required: [login, role]}]
)";

// Value rules, kinds that alternatives disagree on, and oneOf alternatives that overlap, in
// OpenAPI 3.1's JSON Schema. Its operations answer without a body: only the request is compared.
const char* const value_rules_document = R"(
openapi: 3.1.0
paths:
  /orders:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Order'}}}}
      responses: {'204': {description: taken}}
  /tags:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Tag'}}}}
      responses: {'204': {description: taken}}
  /idents:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Ident'}}}}
      responses: {'204': {description: taken}}
  /pets:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Pet'}}}}
      responses: {'204': {description: taken}}
  /counts:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Count'}}}}
      responses: {'204': {description: taken}}
  /strict:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Strict'}}}}
      responses: {'204': {description: taken}}
  /shipping:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Shipping'}}}}
      responses: {'204': {description: taken}}
components:
  schemas:
    Order:
      type: object
      required: [sku, quantity]
      properties:
        sku: {type: string, minLength: 3, maxLength: 8, pattern: '^[A-Z]+-[0-9]+$'}
        quantity: {type: integer, minimum: 1, maximum: 100}
        price: {type: number, exclusiveMinimum: 0, exclusiveMaximum: 1000, multipleOf: 0.5}
        kind: {enum: [retail, wholesale, null]}
        channel: {const: web}
        tags: {type: array, minItems: 1, maxItems: 3, uniqueItems: true, items: {type: string, minLength: 1}}
        note: {type: [string, 'null'], maxLength: 5}
        placed: {type: string, format: date-time}
        due: {type: string, format: date}
        contact: {type: string, format: email}
        site: {type: string, format: uri}
        ref: {type: string, format: uuid}
        ip: {type: string, format: ipv4}
        lines:
          type: array
          items:
            type: object
            required: [n]
            properties: {n: {type: integer, format: int32}, unit: {type: string, enum: [kg, g]}}
    Tag:
      oneOf:
        - {type: object, required: [id], properties: {id: {type: string}, kind: {const: name}}}
        - {type: object, required: [id], properties: {id: {type: integer}, kind: {const: number}}}
    Ident:
      anyOf:
        - {type: object, required: [id], properties: {id: {type: string, format: uuid}}}
        - {type: object, required: [id, scope], properties: {id: {type: integer, minimum: 1}, scope: {type: string}}}
    Pet:
      type: object
      properties:
        color: {oneOf: [{enum: [red, green]}, {enum: [green, blue]}]}
      oneOf:
        - {properties: {bark: {type: boolean}}}
        - {properties: {meow: {type: boolean}}}
    Count: {oneOf: [{type: number, multipleOf: 3}, {type: number, multipleOf: 5}]}
    Strict:
      type: object
      additionalProperties: false
      properties: {a: {type: string}, deep: {type: object, properties: {b: {type: array, items: {type: integer, maximum: 9}}}}}
      patternProperties: {'^x-': {type: integer}}
    Shipping:
      type: object
      propertyNames: {pattern: '^[a-z_]+$'}
      dependentRequired: {street: [city]}
      dependentSchemas: {express: {required: [phone]}}
      if: {properties: {country: {const: US}}, required: [country]}
      then: {properties: {zip: {type: string, pattern: '^[0-9]{5}$'}}, required: [zip]}
      else: {properties: {zip: {type: string}}}
      properties: {street: {type: string}, city: {type: string}, express: {type: boolean}, phone: {type: string}}
)";

// OpenAPI 3.0's own forms: exclusive bounds as flags, and nullable beside a type.
const char* const openapi_30_document = R"(
openapi: 3.0.3
paths:
  /readings:
    post:
      requestBody: {required: true, content: {application/json: {schema: {$ref: '#/components/schemas/Reading'}}}}
      responses: {'204': {description: stored}}
components:
  schemas:
    Reading:
      type: object
      required: [value]
      properties:
        value: {type: number, minimum: 0, exclusiveMinimum: true, maximum: 10, exclusiveMaximum: false}
        limit: {type: integer, maximum: 5, exclusiveMaximum: true}
        label: {type: string, nullable: true, enum: [a, b]}
        comment: {type: string, nullable: true}
        unit: {type: string}
        source: {nullable: true, allOf: [{$ref: '#/components/schemas/Source'}]}
    Source: {type: object, properties: {id: {type: string}}}
)";

// For each document the mock is started, each body is sent to it, ajv reads the same bodies
// against the schema of that name, and the two lists of verdicts must be equal as text. For
// documents with answers set, one generated answer per case is checked as well.
TEST(MockIpcTest, BodiesAreAcceptedAndRefusedAsAjvReadsTheirSchemas) {
    if (!fs::exists(source_dir() / "tests/peers/node_modules/ajv-formats")) GTEST_SKIP() << "no test peers";
    struct Case {
        const char* method;
        const char* path;
        // A name under components/schemas. Nothing ties it to the path by itself, so it must be
        // the schema that the operation's request body refers to, and its response too when
        // answers is set.
        const char* schema;
        // Each body is parsed here as JSON and also placed between single quotes in a shell
        // command, so it must be well-formed and must not contain a single quote.
        std::vector<const char*> bodies;
    };
    struct Document {
        const char* text;
        // Whether the mock's answer to a valid request is checked against the response schema too.
        bool answers;
        std::vector<Case> cases;
    };
    // No expected verdicts are listed: ajv supplies them. Many bodies sit right at a limit. A
    // price of 0.3 is no multiple of 0.5, and 2147483648 is one more than an int32 holds. A count
    // of 9 fits one alternative of the oneOf, while 15 fits both and 7 fits neither, so both are
    // invalid. A pet with bark 1 still fits through the meow alternative, but adding the colour
    // green breaks it, because green is in both enums.
    const Document documents[] = {
        {combined_document,
         true,
         {
             {"POST", "/check-runs", "CheckRun",
              {R"({"head_sha":"y"})", R"({"name":"build","head_sha":"0123456"})", R"({"name":5,"head_sha":"0123456"})",
               R"({"name":"build"})", R"({"name":"build","head_sha":7})", R"({"name":"","head_sha":"0123456"})",
               R"({"name":"b","head_sha":"012345"})", R"({"name":"b","head_sha":"0123456","attempts":1})",
               R"({"name":"b","head_sha":"0123456","attempts":2,"details_url":"https://ci.example/1"})",
               R"({"name":"b","head_sha":"0123456","details_url":"not a uri"})"}},
             {"PATCH", "/gists", "Gist",
              {R"({"description":5,"files":{}})", R"({"files":{"name":"a"}})", R"({"description":"d"})",
               R"({"files":{"name":1}})", R"({})", R"({"other":1})"}},
             {"POST", "/labels", "Label",
              {R"({"color":"red"})", R"({"name":"bug","color":"red"})", R"({"name":true})", R"({"name":"bu","color":"red"})",
               R"({"name":"bug","color":"blue"})"}},
             {"POST", "/customers", "Customer",
              {R"({"display_name":"Acme","password":"p"})", R"({"display_name":"Acme"})",
               R"({"display_name":"Acme","password":"p","custom_fields":[{"id":"x"}]})",
               R"({"display_name":"Acme","password":"p","custom_fields":[{"value":"v"}]})",
               R"({"display_name":"Acme","password":"p","custom_fields":[{"id":5}]})",
               R"({"display_name":"Acme","password":"p","custom_fields":["x"]})",
               R"({"display_name":"Acme","password":"p","custom_fields":[{}]})",
               R"({"display_name":"Acme","password":"p","custom_fields":[{"id":"x"},{}]})"}},
             {"POST", "/members", "Member",
              {R"({"email":"a@b.c","login":"a","role":"dev"})", R"({"email":"a@b.c"})", R"({"email":"a@b.c","login":"a"})",
               R"({"login":"a","role":"dev"})", R"({"login":"a"})"}},
         }},
        {value_rules_document,
         false,
         {
             {"POST", "/orders", "Order",
              {R"({"sku":"AB-12","quantity":1})", R"({"sku":"AB-12","quantity":1.0})", R"({"sku":"AB-12","quantity":1.5})",
               R"({"sku":"A-1","quantity":100})", R"({"sku":"AB","quantity":1})", R"({"sku":"ABCDEFG-1","quantity":1})",
               R"({"sku":"ab-12","quantity":1})", R"({"sku":"AB-12","quantity":0})", R"({"sku":"AB-12","quantity":101})",
               R"({"sku":"AB-12","quantity":"1"})",
               R"({"sku":"AB-12","quantity":1,"price":0})", R"({"sku":"AB-12","quantity":1,"price":0.5})",
               R"({"sku":"AB-12","quantity":1,"price":1000})", R"({"sku":"AB-12","quantity":1,"price":999.5})",
               R"({"sku":"AB-12","quantity":1,"price":0.3})",
               R"({"sku":"AB-12","quantity":1,"kind":"retail","channel":"web"})",
               R"({"sku":"AB-12","quantity":1,"kind":null})", R"({"sku":"AB-12","quantity":1,"kind":"x"})",
               R"({"sku":"AB-12","quantity":1,"channel":"app"})",
               R"({"sku":"AB-12","quantity":1,"tags":["a"]})", R"({"sku":"AB-12","quantity":1,"tags":[]})",
               R"({"sku":"AB-12","quantity":1,"tags":["a","a"]})", R"({"sku":"AB-12","quantity":1,"tags":["a","b","c","d"]})",
               R"({"sku":"AB-12","quantity":1,"tags":["a",""]})",
               R"({"sku":"AB-12","quantity":1,"note":null})", R"({"sku":"AB-12","quantity":1,"note":"abcdef"})",
               R"({"sku":"AB-12","quantity":1,"note":7})",
               R"({"sku":"AB-12","quantity":1,"placed":"2024-02-29T10:00:00Z"})",
               R"({"sku":"AB-12","quantity":1,"placed":"2023-02-29T10:00:00Z"})",
               R"({"sku":"AB-12","quantity":1,"placed":"2024-01-01 10:00:00.5+01:00"})",
               R"({"sku":"AB-12","quantity":1,"placed":"2024-01-01T10:00:00"})",
               R"({"sku":"AB-12","quantity":1,"placed":"2016-12-31T23:59:60Z"})",
               R"({"sku":"AB-12","quantity":1,"due":"2024-12-31"})", R"({"sku":"AB-12","quantity":1,"due":"2024-13-01"})",
               R"({"sku":"AB-12","quantity":1,"contact":"a.b@example.com"})",
               R"({"sku":"AB-12","quantity":1,"contact":"a@b"})",
               R"({"sku":"AB-12","quantity":1,"site":"https://example.com/x?q=1"})",
               R"({"sku":"AB-12","quantity":1,"site":"example.com"})",
               R"({"sku":"AB-12","quantity":1,"ref":"123E4567-e89b-12d3-a456-426614174000"})",
               R"({"sku":"AB-12","quantity":1,"ref":"123e4567"})", R"({"sku":"AB-12","quantity":1,"ip":"10.0.0.1"})",
               R"({"sku":"AB-12","quantity":1,"ip":"256.1.1.1"})",
               R"({"sku":"AB-12","quantity":1,"lines":[{"n":1},{"n":2147483647,"unit":"kg"}]})",
               R"({"sku":"AB-12","quantity":1,"lines":[{"n":1},{"n":2147483648}]})",
               R"({"sku":"AB-12","quantity":1,"lines":[{"n":1},{}]})",
               R"({"sku":"AB-12","quantity":1,"lines":[{"n":1,"unit":"lb"}]})"}},
             {"POST", "/tags", "Tag",
              {R"({"id":"x","kind":"name"})", R"({"id":5,"kind":"number"})", R"({"id":"x","kind":"number"})", R"({"id":5})",
               R"({"id":true})", R"({"id":5.5})", R"(["x"])"}},
             {"POST", "/idents", "Ident",
              {R"({"id":"123e4567-e89b-12d3-a456-426614174000"})", R"({"id":3,"scope":"a"})", R"({"id":3})",
               R"({"id":0,"scope":"a"})", R"({"id":"nope"})", R"({"id":"nope","scope":"a"})"}},
             {"POST", "/pets", "Pet",
              {R"({"bark":true})", R"({"bark":1})", R"({"bark":1,"meow":true})", R"({"bark":1,"meow":1})",
               R"({"bark":1,"color":"red"})", R"({"bark":1,"color":"green"})", R"({"bark":1,"color":"blue"})"}},
             {"POST", "/counts", "Count", {"9", "10", "15", "7", "-3"}},
             {"POST", "/strict", "Strict",
              {R"({"a":"1"})", R"({"b":1})", R"({"x-n":1})", R"({"x-n":"s"})", R"({"deep":{"b":[1,9]}})",
               R"({"deep":{"b":[1,10]}})", R"({"deep":{"b":[1,"2"],"c":1}})"}},
             {"POST", "/shipping", "Shipping",
              {R"({})", R"({"street":"s"})", R"({"street":"s","city":"c"})", R"({"express":true})",
               R"({"express":true,"phone":"1"})", R"({"country":"US"})", R"({"country":"US","zip":"12345"})",
               R"({"country":"US","zip":"1234"})", R"({"country":"FR","zip":"1234"})", R"({"Bad":1})"}},
         }},
        {openapi_30_document,
         false,
         {
             {"POST", "/readings", "Reading",
              {R"({"value":0})", R"({"value":0.1})", R"({"value":10})", R"({"value":10.5})", R"({"value":1,"limit":5})",
               R"({"value":1,"limit":4})", R"({"value":1,"label":null})", R"({"value":1,"label":"a"})",
               R"({"value":1,"comment":null})", R"({"value":1,"unit":null})", R"({"value":1,"source":null})",
               R"({"value":1,"source":{"id":"s"}})"}},
         }},
    };
    // One session serves the three documents in turn. They share the id "combined", so each is
    // stopped before the next one starts.
    IpcSession ipc("mock-ipc");
    const fs::path scratch = testing::scratch_dir("mock-combined");
    for (const Document& d : documents) {
        const Json document = engine::spec::parse_spec_text(d.text).value();
        const Json started = start(ipc, "combined", "Combined", document);
        ASSERT_TRUE(started.contains("result")) << started.dump();
        const std::string base = started["result"]["baseUrl"];
        // Returns the script's output, one verdict per instance in the order given. It captures by
        // reference and so uses the document of the current round. The side says which way the
        // body travels, which matters for Customer: its required id is readOnly and its required
        // password is writeOnly. Each call overwrites the same two files, so calls must follow one
        // another.
        auto ajv_verdicts = [&](const std::string& name, const std::vector<Json>& instances, const char* side) {
            const Json schema = {{"$ref", "#/components/schemas/" + name}, {"components", document["components"]}};
            std::ofstream(scratch / "schema.json") << schema.dump();
            std::ofstream(scratch / "bodies.json") << Json(instances).dump();
            return output_of(fmt::format("cd '{}' && node validate-instance.mjs '{}' '{}' {}",
                                         (source_dir() / "tests/peers").string(), (scratch / "schema.json").string(),
                                         (scratch / "bodies.json").string(), side));
        };
        for (const Case& c : d.cases) {
            std::vector<Json> instances;
            std::string mock;
            for (const char* body : c.bodies) {
                instances.push_back(Json::parse(body));
                const CurlReply reply = curl(fmt::format("-X {} -H 'Content-Type: application/json' --data-binary '{}' {}{}",
                                                         c.method, body, base, c.path));
                // 200, 201 and 204 all count as valid, since the operations declare different
                // success statuses. The body is repeated in the line so that a mismatch shows
                // which one it was.
                mock += fmt::format("{} {}\n", reply.status < 300 ? "valid" : "invalid", body);
                // The line already ends in a newline, so the mock's explanation is inserted just
                // before that last character. It is there for the failure message only and is cut
                // off again before the comparison.
                if (reply.status >= 300) mock.insert(mock.size() - 1, " " + reply.body);
            }
            const std::string ajv = ajv_verdicts(c.schema, instances, "request");
            std::string mock_verdicts;
            std::string ajv_valid;
            std::optional<std::size_t> first_valid;
            // Walks ajv's lines and the bodies in step and stops at the shorter of the two. If the
            // script prints too few lines, the result is shorter than the mock's list and the
            // comparison fails, so a broken script can't pass as agreement.
            for (std::size_t at = 0, index = 0; at < ajv.size() && index < c.bodies.size(); ++index) {
                const std::size_t end = ajv.find('\n', at);
                // Only the exact word counts; any other text on the line is taken as a refusal.
                const bool valid = ajv.substr(at, end - at) == "valid";
                ajv_valid += fmt::format("{} {}\n", valid ? "valid" : "invalid", c.bodies[index]);
                // Keeps the first body that ajv accepts, for the answer check below. For CheckRun
                // the first body lacks a name and its head_sha is too short, so the index becomes
                // 1.
                if (valid && !first_valid) first_valid = index;
                at = end + 1;
            }
            for (std::size_t at = 0; at < mock.size();) {
                const std::size_t end = mock.find('\n', at);
                const std::string line = mock.substr(at, end - at);
                // The explanation starts with an object whose first key is "error", and none of
                // the test bodies starts that way, so this finds the join. On a valid line nothing
                // is found, and substr with npos keeps the whole line.
                const std::size_t body_end = line.find(" {\"error\"");
                mock_verdicts += line.substr(0, body_end) + "\n";
                at = end + 1;
            }
            EXPECT_EQ(mock_verdicts, ajv_valid) << c.path << "\nmock: " << mock << "\najv: " << ajv;

            // The answer the mock makes up for a valid request satisfies the response schema.
            if (!d.answers) continue;
            // Fatal, because the index is dereferenced next. It also means that a case in a
            // document with answers needs at least one valid body.
            ASSERT_TRUE(first_valid) << c.path;
            const CurlReply answer = curl(fmt::format("-X {} -H 'Content-Type: application/json' --data-binary '{}' {}{}",
                                                      c.method, c.bodies[*first_valid], base, c.path));
            ASSERT_LT(answer.status, 300) << c.path << " " << answer.body;
            // The same schema is now read for the response side, where the direction flags apply
            // the other way round. There is one instance, so exactly one line is expected.
            EXPECT_EQ(ajv_verdicts(c.schema, {Json::parse(answer.body)}, "response"), "valid\n") << c.path << " " << answer.body;
        }
        ipc.call("mock_stop", {{"providerId", "combined"}});
    }
}

// A JSON Pointer segment.
std::string pointer_segment(std::string_view text) {
    std::string segment;
    // Works in a single pass over the original characters, so a tilde produced by an escape is not
    // escaped again: "/pets/{id}" becomes "~1pets~1{id}", and "~1" becomes "~01".
    for (char c : text) segment += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return segment;
}

// Requests the mock makes up for public descriptions, sent back to it: it judges each body as ajv
// does. Bodies of other media types are not read as JSON and pass on their content type.
TEST(MockIpcTest, GeneratedBodiesOfPublicDescriptionsAreJudgedAsAjvJudgesThem) {
    if (!fs::exists(source_dir() / "tests/peers/node_modules/ajv-formats")) GTEST_SKIP() << "no test peers";
    struct Description {
        const char* file;
        // Every how many operations with a body one is sent.
        std::size_t every;
    };
    // Stripe's bodies are forms; GitHub's and OpenAI's are JSON, each of them checked.
    const Description descriptions[] = {{"octokit-api.github.com-2022-07.json", 1}, {"stripe-spec3-2022-04.json", 12}, {"openai-openapi.yaml", 1}};
    IpcSession ipc("mock-ipc");
    const fs::path scratch = testing::scratch_dir("mock-public");
    for (const Description& description : descriptions) {
        // Not const, because the document is moved into the schema at the end of the round. Until
        // then it is only read, by the start, the resolve call and the lookup of request bodies.
        Json document = openapi(description.file);
        const Json started = start(ipc, "public", description.file, document);
        ASSERT_TRUE(started.contains("result")) << started.dump().substr(0, 500);
        const std::string base = started["result"]["baseUrl"];
        // The resolved endpoints carry the made-up request for each operation. Only its names,
        // method and body text are used below; the URL is built from the mock's own base.
        const Json resolved = ipc.call("resolve_spec_document", {{"document", document}});
        ASSERT_TRUE(resolved.contains("result")) << description.file;

        // One schema for all sampled JSON bodies: the item [i, body] fits when body fits schema i.
        Json alternatives = Json::array();
        std::vector<Json> instances;
        std::string mock;
        // with_body counts the endpoints that could be sent, sent those that the sampling picked,
        // and accepted those that the mock did not refuse.
        std::size_t with_body = 0, sent = 0, accepted = 0;
        for (const Json& endpoint : resolved["result"]["endpoints"]) {
            // A multipart body is its parts, which the made-up request holds apart from its text.
            if (!endpoint.contains("bodyDoc") || !endpoint["request"].contains("body") ||
                endpoint["request"]["body"].value("content", "").empty())
                continue;
            // Counts after the filter above, so endpoints without a usable body don't shift the
            // sampling. The first one is always sent; with a step of 12 the picks are numbers 0,
            // 12, 24 and so on.
            if (with_body++ % description.every != 0) continue;
            const std::string path = endpoint["path"];
            const std::string method = endpoint["request"]["method"];
            // Each template in braces becomes 1, so "/repos/{owner}/{repo}" is requested as
            // "/repos/1/1". The unreplaced path is kept for the labels and the pointer.
            std::string url = base + std::regex_replace(path, std::regex("\\{[^}]*\\}"), "1");
            const Json query_names = endpoint["request"].value("query", Json::object());
            const Json header_names = endpoint["request"].value("headers", Json::object());
            std::string query;
            // Only the names come from the made-up request; each value is sent as 1. The first
            // name gets a question mark and the later ones an ampersand, as in "?page=1&size=1".
            for (const auto& [name, value] : query_names.items()) query += (query.empty() ? "?" : "&") + name + "=1";
            std::string headers;
            for (const auto& [name, value] : header_names.items()) headers += fmt::format("-H '{}: 1' ", name);
            const std::string content_type = endpoint["bodyDoc"]["contentType"];
            // The body goes through a file because it may hold quotes or be long, neither of which
            // suits a shell command. The file is replaced on each round and is closed at the
            // semicolon, before curl reads it.
            std::ofstream(scratch / "body") << endpoint["request"]["body"].value("content", "");
            const CurlReply reply = curl(fmt::format("-X {} {}-H 'Content-Type: {}' --data-binary @'{}' '{}{}'", method,
                                                     headers, content_type, (scratch / "body").string(), url, query));
            ++sent;
            // The mock was started without options, so a validation failure answers with the
            // default 400. Any other status counts as passing here, because an operation's
            // declared answer need not be a 2xx.
            const bool valid = reply.status != 400;
            // Feeds the share checked after the loop, which must be above three quarters in whole
            // numbers: of 40 sent, 31 accepted is enough (124 > 120), while 30 is not (120 > 120
            // is false).
            accepted += valid ? 1 : 0;
            // Such a body must pass, and then it leaves the loop: it is added neither to the
            // instances nor to the mock's lines, so the two stay in step for the comparison with
            // ajv.
            if (content_type.find("json") == std::string::npos) {
                EXPECT_TRUE(valid) << method << " " << path << " " << reply.body;
                continue;
            }
            std::string lower_method = method;
            // The keys of an OpenAPI path item are lower-case, unlike the method of a request. The
            // cast matters because tolower is undefined for negative char values.
            for (char& c : lower_method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string pointer = "#/paths/" + pointer_segment(path) + "/" + lower_method + "/requestBody";
            // Through the const view the lookup can't add a missing key, so the document stays as
            // it was read. It is about to become the schema, and a stray member would end up
            // there.
            const Json& request_body = std::as_const(document)["paths"][path][lower_method]["requestBody"];
            // A shared request body is only a reference at this place and has no content below it,
            // so the pointer has to continue from the target. For an inline JSON body of POST
            // /pets the finished pointer is
            // "#/paths/~1pets/post/requestBody/content/application~1json/schema".
            if (request_body.contains("$ref")) pointer = request_body["$ref"];
            pointer += "/content/" + pointer_segment(content_type) + "/schema";
            // Taken before either list grows. Both get one entry per JSON body, so the number is
            // the position in both.
            const std::size_t index = instances.size();
            // The constant ties a body to its own schema. The item [2, body] can match only the
            // alternative whose first element is 2; without the number, a body that breaks its own
            // schema could still pass by fitting another operation's.
            alternatives.push_back({{"prefixItems", {{{"const", index}}, {{"$ref", pointer}}}}});
            instances.push_back({index, Json::parse(endpoint["request"]["body"].value("content", "null"))});
            // The label leaves the body out, as it may be large. One line per instance in the same
            // order lets ajv's lines be paired with these by position.
            mock += fmt::format("{} {} {}\n", valid ? "valid" : "invalid", method, path);
        }
        // Guards against a pass in which the filter or the sampling left next to nothing to send.
        EXPECT_GT(sent, 10u) << description.file;
        // Made-up bodies fit; a document's own example can contradict its schema (GitHub gives
        // repository ids as strings where its items are integers), which ajv confirms below.
        EXPECT_GT(accepted * 4, sent * 3) << description.file << "\n" << mock;
        ipc.call("mock_stop", {{"providerId", "public"}});
        // A description with only form bodies has nothing for ajv to judge and ends its round
        // here.
        if (instances.empty()) continue;

        // The document is not read again: it becomes the schema rather than being copied.
        Json schema = std::move(document);
        // Placed at the root of the whole document, so that the "#/paths/..." and
        // "#/components/..." pointers resolve in the same file. One run of the script then covers
        // all sampled bodies.
        schema["anyOf"] = alternatives;
        std::ofstream(scratch / "schema.json") << schema.dump();
        std::ofstream(scratch / "bodies.json") << Json(instances).dump();
        const std::string ajv = output_of(fmt::format("cd '{}' && node validate-instance.mjs '{}' '{}' request",
                                                      (source_dir() / "tests/peers").string(),
                                                      (scratch / "schema.json").string(), (scratch / "bodies.json").string()));
        std::string ajv_verdicts;
        std::size_t at = 0;
        // Two cursors move line by line, start through the mock's text and at through ajv's.
        // Inside this loop start is a position and hides the function of that name.
        for (std::size_t line = 0, start = 0; start < mock.size(); ++line) {
            const std::size_t end = mock.find('\n', start);
            const std::size_t ajv_end = ajv.find('\n', at);
            // Too few lines from the script leave the rebuilt list short, so the comparison below
            // fails and prints what ajv did say.
            if (ajv_end == std::string::npos) break;
            // Drops the mock's verdict and keeps the rest: "valid POST /pets" gives "POST /pets".
            // That label is then put behind ajv's verdict, so the two texts differ only where the
            // verdicts do.
            const std::string label = mock.substr(mock.find(' ', start) + 1, end - mock.find(' ', start) - 1);
            ajv_verdicts += fmt::format("{} {}\n", ajv.substr(at, ajv_end - at) == "valid" ? "valid" : "invalid", label);
            at = ajv_end + 1;
            start = end + 1;
        }
        EXPECT_EQ(mock, ajv_verdicts) << description.file << "\najv: " << ajv.substr(0, 4000);
    }
}

// A Node client on one kept-alive connection, driven line by line.
class KeptAliveClient {
public:
    // Starts the Node process at construction. It lives as long as this object, so a test keeps
    // one client for all requests that must share a connection.
    KeptAliveClient() : process_({"node", (source_dir() / "tests/peers/keepalive-client.mjs").string()}) {}
    // Only writes the URL as one line; the outcome is read separately with next().
    void get(const std::string& url) { process_.write_line(url); }
    // Answers, closings and failed connections arrive in the same stream of JSON lines. A test has
    // to take the answer to one get before it can read the event after it.
    Json next() { return process_.next(); }

private:
    testing::LineProcess process_;
};

TEST(MockIpcTest, OneKeptAliveConnectionSeesAPublishAndEndsWithTheStop) {
    IpcSession ipc("mock-ipc");
    const Json started = start(ipc, "pets", "Pets", openapi("oai-v3.0-petstore-expanded.yaml"));
    ASSERT_TRUE(started.contains("result")) << started.dump();
    const std::string base = started["result"]["baseUrl"];
    KeptAliveClient client;
    client.get(base + "/pets");
    const Json first = client.next();
    ASSERT_EQ(first["status"], 200) << first.dump();

    // The museum spec declares no /pets: the same connection now gets 404.
    const Json published = ipc.call("mock_publish", {{"providerId", "pets"}, {"document", openapi("redocly-museum-v3.1.yaml")}});
    // The petstore had 4 endpoints, so a larger number shows that the new document was taken up.
    EXPECT_GT(published["result"].get<int>(), 4);
    client.get(base + "/pets");
    const Json second = client.next();
    EXPECT_EQ(second["status"], 404);
    // The client's own port identifies the connection. A reconnect would normally get a different
    // one, so equal ports show that the publish swapped the routes without dropping open
    // connections.
    EXPECT_EQ(second["localPort"], first["localPort"]);
    client.get(base + "/museum-hours");
    EXPECT_EQ(client.next()["status"], 200);

    EXPECT_TRUE(ipc.call("mock_stop", {{"providerId", "pets"}})["result"].is_null());
    // Read without a get before it: the closing is reported by itself when the server ends the
    // idle connection, and it names the port of that connection.
    const Json closed = client.next();
    EXPECT_EQ(closed["closed"], first["localPort"]) << closed.dump();
    client.get(base + "/museum-hours");
    // The stop must close the listener as well as the open connection, so a new attempt is refused
    // outright.
    EXPECT_EQ(client.next()["error"], "ECONNREFUSED");
}

TEST(MockIpcTest, CommandsWithoutAMockAndUnreadableArguments) {
    IpcSession ipc("mock-ipc");
    const Json document = openapi("oai-v3.0-petstore-expanded.yaml");
    // For an id that is not running, publish and stop answer null and set_bodies answers false.
    // These are results, not errors, so a caller need not know whether the mock is up.
    EXPECT_TRUE(ipc.call("mock_publish", {{"providerId", "none"}, {"document", document}})["result"].is_null());
    EXPECT_EQ(ipc.call("mock_set_bodies", {{"providerId", "none"}, {"bodies", Json::object()}})["result"], false);
    EXPECT_TRUE(ipc.call("mock_stop", {{"providerId", "none"}})["result"].is_null());
    // The id is just as unknown as above, yet this one is an error, because the document itself
    // can't be read. An unknown provider does not hide bad input.
    EXPECT_TRUE(ipc.call("mock_publish", {{"providerId", "none"}, {"document", {{"paths", 1}}}}).contains("error"));

    // 70000 is above 65535, the highest TCP port. The message is only searched for the word
    // "port", which leaves its wording free.
    const Json high_port = start(ipc, "p", "P", document, {{"port", 70000}});
    ASSERT_TRUE(high_port.contains("error")) << high_port.dump();
    EXPECT_NE(high_port["error"].get<std::string>().find("port"), std::string::npos) << high_port.dump();
    // An interim status would leave a refused client waiting for the real answer.
    for (int status : {100, 199}) {
        const Json interim = start(ipc, "p", "P", document, {{"validationStatus", status}});
        EXPECT_EQ(interim["error"], "the validation status must be 200 to 999") << status;
    }
    // 200 is the lowest status allowed, just above the refused 199. The mock really starts here,
    // so it is stopped again to leave the session empty for the steps below.
    EXPECT_TRUE(start(ipc, "interim", "I", document, {{"validationStatus", 200}}).contains("result"));
    ipc.call("mock_stop", {{"providerId", "interim"}});
    // Options that are not an object must give an error that names the expected type, rather than
    // a mock started with defaults.
    const Json odd_options = start(ipc, "p", "P", document, "fast");
    EXPECT_NE(odd_options["error"].get<std::string>().find("struct MockOptions"), std::string::npos) << odd_options.dump();

    // A learned body the schema accepts replaces the example; an unresolvable document leaves the
    // mock running.
    const Json started = start(ipc, "p", "P", document, {{"faultRate", 5}, {"validateRequests", false}});
    ASSERT_TRUE(started.contains("result")) << started.dump();
    // The status repeats the rate as it was given, 5, and not the value it is limited to in use.
    EXPECT_EQ(started["result"]["options"]["faultRate"], 5);
    const std::string base = started["result"]["baseUrl"];
    // The key joins method, path and status, and the value is JSON text held in a string. The body
    // has the id and name of a pet, so it fits the declared answer, and true shows that a running
    // mock was found.
    EXPECT_EQ(ipc.call("mock_set_bodies", {{"providerId", "p"}, {"bodies", {{"GET /pets|200", R"([{"id":7,"name":"seeded"}])"}}}})["result"], true);
    // faultRate 5 is clamped to 1: every request to an operation declaring a fault status faults;
    // petstore declares only 200 and default, so nothing is faulted.
    EXPECT_EQ(curl(base + "/pets").body, R"([{"id":7,"name":"seeded"}])");
    // Uses the id of the running mock on purpose: the new document has to be checked before the
    // old mock is given up, or this failure would leave the provider with none.
    const Json refused = start(ipc, "p", "P", {{"paths", 1}});
    EXPECT_TRUE(refused.contains("error"));
    EXPECT_EQ(curl(base + "/pets").status, 200);

    // A fixed port is free again for the restart of the same provider.
    const int port = started["result"]["port"];
    // The old listener must let go of the port before the new one binds, otherwise the provider
    // would clash with itself. Asking for the port by number is what makes this visible.
    const Json restarted = start(ipc, "p", "P", document, {{"port", port}});
    ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
    EXPECT_EQ(restarted["result"]["port"], port);
    // The same port under another id must fail, since "p" still holds it.
    const Json clash = start(ipc, "q", "Q", document, {{"port", port}});
    ASSERT_TRUE(clash.contains("error"));
    // Only the start of the message is compared, because the reason after the last colon comes
    // from the operating system and its wording varies.
    EXPECT_TRUE(clash["error"].get<std::string>().starts_with(
        fmt::format("transport setup failed: mock server could not bind 127.0.0.1:{}: ", port)))
        << clash.dump();
    ipc.call("mock_stop", {{"providerId", "p"}});
}

}  // namespace
}  // namespace morvane::desktop
