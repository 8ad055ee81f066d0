/*
 * Sends requests through the mock's handler in memory and compares status, body, headers and
 * counters exactly. Together the cases pin the order of the steps: preflight, reading the spec,
 * method and path, body limit, validation, fault, declared answer. A test builds a context from a
 * config and a spec source, sends requests, then reads the counters that context has gathered.
 * Header lists are compared as ordered sequences, so moving an insertion in the handler breaks
 * these tests even when the same headers are sent.
 */
#include "morvane/engine/mock/handle.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "mock/endpoints.hpp"
#include "morvane/engine/mock/router.hpp"
#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/spec/resolve_document.hpp"
#include "morvane/schema/json_text.hpp"
#include "support/peers.hpp"

namespace {

using namespace morvane::engine;
using namespace morvane::engine::mock::testing;
using mock::HeaderList;
using mock::MockResponse;
using morvane::schema::HttpMethod;

// Serves learned bodies from a fixed table. The keys have the form that body_key builds, such as
// GET /pets|200, and a key that is not in the table gives null, which tells the mock to fall back
// to the declared example.
class FixedBodies final : public mock::MockBodySource {
public:
    explicit FixedBodies(const std::map<std::string, std::string>& bodies) {
        // The text is wrapped once here, and body_for hands out the same pointer each time. A
        // later test compares those pointers to see that answers share one copy.
        for (const auto& [key, text] : bodies) bodies_.emplace(key, std::make_shared<const std::string>(text));
    }
    std::shared_ptr<const std::string> body_for(const spec::ResolvedEndpoint& endpoint,
                                                std::string_view key) const override {
        const auto found = bodies_.find(mock::body_key(endpoint, key));
        return found == bodies_.end() ? nullptr : found->second;
    }

private:
    std::map<std::string, std::shared_ptr<const std::string>> bodies_;
};

// Fails on each read. Its text "broken" comes back in the 503 answer as "spec resolution failed:
// broken".
class FailingSpec final : public mock::MockSpecSource {
public:
    EngineResult<mock::SpecRef> current() const override { return EngineError(EngineError::Spec{"broken"}); }
};

// Delegates to a SharedSpec, which by itself reports that it is not stale, and changes just that
// flag. The spec stays readable, so the mock still answers and merely marks the answer.
class StaleSpec final : public mock::MockSpecSource {
public:
    explicit StaleSpec(spec::ResolvedSpec spec) : holder_(std::move(spec)) {}
    EngineResult<mock::SpecRef> current() const override { return holder_.current(); }
    bool is_stale() const override { return true; }

private:
    mock::spec_source::SharedSpec holder_;
};

// The default API of these tests. Positions matter: tests change endpoints[1], POST /pets, and
// read endpoints[2], GET /pets/{petId}, by index. The server URL ends in /v1, so /v1/pets and
// /pets both reach the same operation.
spec::ResolvedSpec pet_spec() {
    spec::ResolvedSpec spec;
    spec.servers = {spec::ServerDoc{"https://example.com/v1", {}, {}}};
    auto list = endpoint(HttpMethod::Get, "/pets");
    list.responses = {response("200", "[{\"id\":1}]", "application/json"), response("503", "{\"busy\":true}")};
    // The required parameter makes a plain GET /pets a violation. Tests that want an answer add
    // ?limit=1, and tests that want a refusal leave it out.
    list.parameters = {param("limit", "query", true)};
    auto create = endpoint(HttpMethod::Post, "/pets");
    create.responses = {response("201", std::nullopt), response("422", "{\"error\":\"invalid\"}")};
    create.bodyDoc = spec::BodyDoc{"application/json", true, {}, {field("name", "string", true)}};
    auto show = endpoint(HttpMethod::Get, "/pets/{petId}");
    // Neither response declares a content type, so the mock has to find one itself. The example
    // keeps its leading blanks to show that it is served unchanged. A routed request gets the
    // default response, which is why the 2XX one is tested by a direct call to serve_declared.
    show.responses = {response("default", "  [1]"), response("2XX", "hello")};
    // Declares no responses at all, which is the case that ends in an empty 204.
    auto remove = endpoint(HttpMethod::Delete, "/pets/{petId}");
    spec.endpoints = {list, create, show, remove};
    return spec;
}

// Owns one context per test. The counters are new for each Mock and add up over all its requests,
// so an expected count covers everything sent through that object. Without a source it reads
// pet_spec.
struct Mock {
    explicit Mock(mock::MockConfig config = {}, std::shared_ptr<const mock::MockSpecSource> source = nullptr)
        : ctx(std::move(config), source ? source : std::make_shared<mock::spec_source::SharedSpec>(pet_spec()),
              std::make_shared<mock::SharedStats>()) {}

    MockResponse send(std::string method, std::string target, HeaderList headers = {}, std::string body = {}) {
        return mock::handle(ctx, mock::RequestHead{std::move(method), std::move(target), std::move(headers)}, std::move(body));
    }

    mock::Ctx ctx;
};

// The headers of a problem answer with CORS on, in the order the mock writes them. The content
// type must stay first, because the 204 test drops it by skipping the first element.
const HeaderList cors_problem_headers = {
    {"content-type", "application/json"},
    {"access-control-allow-origin", "*"},
    {"access-control-expose-headers",
     "x-morvane-mock, x-morvane-mock-operation, x-morvane-mock-violation, x-morvane-mock-spec, x-morvane-mock-fault"},
    {"x-morvane-mock", "1"},
};

// Appends at the end, as the mock adds allow, operation and violation headers after the common
// ones. The list comes by value, so the shared constant stays unchanged.
HeaderList plus(HeaderList headers, const HeaderList& more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

TEST(Handle, RefusesWithExactProblemDocumentsAndCounters) {
    struct Case {
        std::string method;
        std::string target;
        std::uint16_t status;
        std::string body;
        HeaderList headers;
    };
    // Method names are case-sensitive, so get is as unknown as TRACE. PUT on /v1/pets finds the
    // path behind the server prefix and fails on the method. HEAD is refused although GET is
    // declared there: the mock does not derive one from the other. The allow header lists the
    // declared methods in spec order.
    const Case cases[] = {
        {"TRACE", "/pets", 501,
         R"({"error":"this method is not part of the OpenAPI vocabulary","problems":["TRACE is not one of GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS"],"source":"morvane-mock"})",
         cors_problem_headers},
        {"get", "/pets", 501,
         R"({"error":"this method is not part of the OpenAPI vocabulary","problems":["get is not one of GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS"],"source":"morvane-mock"})",
         cors_problem_headers},
        {"GET", "/dogs", 404,
         R"({"error":"this path is not declared by the bound spec","problems":["the bound spec declares 4 operation(s); a path the mock does not know is a path the API does not document"],"source":"morvane-mock"})",
         cors_problem_headers},
        {"PUT", "/v1/pets?limit=1", 405,
         R"({"error":"the spec declares this path, but not under this method","problems":["declared methods: GET, POST"],"source":"morvane-mock"})",
         plus(cors_problem_headers, {{"allow", "GET, POST"}})},
        {"HEAD", "/pets/3", 405,
         R"({"error":"the spec declares this path, but not under this method","problems":["declared methods: GET, DELETE"],"source":"morvane-mock"})",
         plus(cors_problem_headers, {{"allow", "GET, DELETE"}})},
    };
    Mock mock;
    for (const Case& c : cases) {
        const MockResponse response = mock.send(c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << ' ' << c.target;
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.headers, c.headers) << c.method << ' ' << c.target;
    }
    const auto stats = mock.ctx.stats->snapshot();
    // The one 404 and the two 405 answers count as not found. The two 501 answers appear in none
    // of the counters checked here.
    EXPECT_EQ(stats.not_found, 3u);
    EXPECT_EQ(stats.served + stats.rejected + stats.faulted + stats.spec_errors, 0u);
}

TEST(Handle, AnswersPreflightsBeforeTheSpecAndCountsNothing) {
    // This source would turn a spec read into a counted 503, as the next test shows. A 204 with no
    // spec error therefore means the preflight was answered before the spec was asked. The path is
    // undeclared as well, so routing cannot have taken part.
    Mock mock({}, std::make_shared<FailingSpec>());
    const MockResponse response = mock.send("OPTIONS", "/nowhere");
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.body, "");
    const HeaderList expected = {
        {"access-control-allow-origin", "*"},
        {"access-control-expose-headers",
         "x-morvane-mock, x-morvane-mock-operation, x-morvane-mock-violation, x-morvane-mock-spec, x-morvane-mock-fault"},
        {"access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS"},
        {"access-control-allow-headers", "*"},
        {"access-control-max-age", "600"},
        {"x-morvane-mock", "1"},
    };
    EXPECT_EQ(response.headers, expected);
    EXPECT_EQ(mock.ctx.stats->snapshot().spec_errors, 0u);
}

TEST(Handle, AnswersEveryOtherMethod503WhenTheSpecFails) {
    mock::MockConfig no_cors;
    no_cors.cors = false;
    struct Case {
        mock::MockConfig config;
        std::shared_ptr<const mock::MockSpecSource> source;
        std::string problem;
    };
    const Case cases[] = {
        {{}, std::make_shared<FailingSpec>(), "spec resolution failed: broken"},
        {no_cors, std::make_shared<mock::spec_source::SharedSpec>(),
         "spec resolution failed: no spec has been published to this mock yet"},
    };
    for (const Case& c : cases) {
        Mock mock(c.config, c.source);
        std::uint64_t sent = 0;
        // TRACE and get would be 501 with a readable spec. Here they are 503, so the spec is read
        // before the method is judged.
        for (const char* method : {"GET", "TRACE", "get", "POST"}) {
            const MockResponse response = mock.send(method, "/pets");
            EXPECT_EQ(response.status, 503) << method;
            EXPECT_EQ(response.body, R"({"error":"the bound spec could not be read","problems":[")" + c.problem +
                                         R"("],"source":"morvane-mock"})");
            ++sent;
        }
        // With CORS off, OPTIONS is an ordinary method and needs the spec like the others. The
        // answer also loses both access-control headers.
        if (!c.config.cors) {
            EXPECT_EQ(mock.send("OPTIONS", "/pets").status, 503);
            ++sent;
            EXPECT_EQ(mock.send("GET", "/").headers,
                      (HeaderList{{"content-type", "application/json"}, {"x-morvane-mock", "1"}}));
            ++sent;
        }
        // The first case sends four requests and the second six, and each one must be counted.
        EXPECT_EQ(mock.ctx.stats->snapshot().spec_errors, sent);
    }
}

TEST(Handle, ServesDeclaredAnswersWithTheirHeaders) {
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        std::uint16_t status;
        std::string response_body;
        std::optional<std::string> content_type;
        std::string operation;
    };
    // The POST response has no example, so it is served with an empty body and no content type.
    // GET /pets/1 declares no type, yet its JSON text is expected to be labelled application/json;
    // the text "hello" gets text/plain in a later test.
    const Case cases[] = {
        {"GET", "/v1/pets?limit=2", "", 200, R"([{"id":1}])", "application/json", "GET /pets"},
        {"POST", "/pets", R"({"name":"rex"})", 201, "", std::nullopt, "POST /pets"},
        {"GET", "/pets/1", "", 200, "  [1]", "application/json", "GET /pets/{petId}"},
    };
    Mock mock;
    for (const Case& c : cases) {
        const MockResponse response = mock.send(c.method, c.target, {}, c.body);
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(response.body, c.response_body);
        // Builds the headers in the order of a declared answer: the operation comes before the
        // CORS headers and the mock marker closes the list. Problem answers put the operation
        // after the marker instead.
        HeaderList expected;
        if (c.content_type) expected.emplace_back("content-type", *c.content_type);
        expected.emplace_back("x-morvane-mock-operation", c.operation);
        expected.emplace_back("access-control-allow-origin", "*");
        expected.emplace_back("access-control-expose-headers",
                              "x-morvane-mock, x-morvane-mock-operation, x-morvane-mock-violation, x-morvane-mock-spec, "
                              "x-morvane-mock-fault");
        expected.emplace_back("x-morvane-mock", "1");
        EXPECT_EQ(response.headers, expected) << c.target;
    }
    EXPECT_EQ(mock.ctx.stats->snapshot().served, 3u);
}

TEST(Handle, AnswersAnEndpointWithoutResponses204) {
    mock::MockConfig config;
    config.cors = false;
    Mock mock(config);
    const MockResponse response = mock.send("DELETE", "/pets/1");
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.body, "");
    // For this empty answer the marker precedes the operation, unlike in a declared answer, and
    // the exact comparison holds that order. There is no content type because there is no body.
    EXPECT_EQ(response.headers, (HeaderList{{"x-morvane-mock", "1"}, {"x-morvane-mock-operation", "DELETE /pets/{petId}"}}));
    EXPECT_EQ(mock.ctx.stats->snapshot().served, 1u);
}

TEST(Handle, RefusesBodiesOverTheLimitAfterRouting) {
    mock::MockConfig config;
    config.max_body_bytes = 16;
    // The filler bytes are not JSON. With validation on, the 16-byte request would be refused for
    // its content, and the test would say nothing about the limit.
    config.validate = false;
    Mock mock(config);
    // The limit is inclusive: 16 bytes pass and 17 are refused.
    EXPECT_EQ(mock.send("POST", "/pets", {}, std::string(16, 'x')).status, 201);
    const MockResponse over = mock.send("POST", "/pets", {}, std::string(17, 'x'));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body,
              R"({"error":"request body is larger than this mock will read","problems":["17 bytes, limit is 16"],"source":"morvane-mock"})");
    // Routing comes first: an undeclared path is a 404 whatever the body.
    EXPECT_EQ(mock.send("POST", "/dogs", {}, std::string(17, 'x')).status, 404);

    // send takes a complete body and cannot express one that failed while being read. Calling the
    // two halves of the handler separately allows a BodyUnreadable to be passed between them. It
    // ends in the same 413 as a body that is too long, with the read error as the problem.
    auto routed = mock::route_request(mock.ctx, {"POST", "/pets", {}});
    ASSERT_TRUE(std::holds_alternative<mock::Routed>(routed));
    const MockResponse unread =
        mock::answer_request(mock.ctx, {"POST", "/pets", {}}, std::get<mock::Routed>(routed), mock::BodyUnreadable{"bad chunk"});
    EXPECT_EQ(unread.status, 413);
    EXPECT_EQ(unread.body,
              R"({"error":"request body is larger than this mock will read","problems":["could not read the request body: bad chunk"],"source":"morvane-mock"})");
    const auto stats = mock.ctx.stats->snapshot();
    // Just the 16-byte request was served and just /dogs was not found; the two 413 answers raise
    // neither counter.
    EXPECT_EQ(stats.served, 1u);
    EXPECT_EQ(stats.not_found, 1u);
}

TEST(Handle, RecordsAndAnswersValidationFailures) {
    Mock mock;
    // Parameter names are case-sensitive, so LIMIT does not stand in for limit.
    const MockResponse refused = mock.send("GET", "/v1/pets?LIMIT=5");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              R"({"error":"the request does not match what the spec declares for this operation","problems":["missing required query parameter \"limit\""],"source":"morvane-mock"})");
    EXPECT_EQ(refused.headers, plus(cors_problem_headers, {{"x-morvane-mock-operation", "GET /pets"},
                                                           {"x-morvane-mock-violation", "missing required query parameter \"limit\""}}));
    const auto stats = mock.ctx.stats->snapshot();
    EXPECT_EQ(stats.rejected, 1u);
    EXPECT_EQ(stats.served, 0u);
    ASSERT_EQ(stats.violations.size(), 1u);
    // The record keeps the path as it was sent, with the /v1 prefix but without the query, next to
    // the operation as the spec writes it.
    EXPECT_EQ(mock::to_json(stats).dump(),
              R"({"served":0,"notFound":0,"rejected":1,"faulted":0,"specErrors":0,"violations":[{"method":"GET","path":"/v1/pets","operation":"GET /pets","problems":["missing required query parameter \"limit\""]}]})");

    mock::MockConfig off;
    off.validate = false;
    Mock lenient(off);
    // The same omission that gave 400 above is answered normally once validation is off.
    EXPECT_EQ(lenient.send("GET", "/pets").status, 200);
    EXPECT_EQ(lenient.ctx.stats->snapshot().served, 1u);
}

TEST(Handle, AnswersAViolationWithTheDeclaredResponseOfTheValidationStatus) {
    mock::MockConfig config;
    config.validation_status = 422;
    config.cors = false;
    Mock mock(config);
    // This breaks two rules at once: the type is not the declared one and the object lacks its
    // required name. Both are reported, so a wrong type does not stop the check of the fields.
    const MockResponse refused = mock.send("POST", "/pets", {{"Content-Type", "text/plain"}}, "{}");
    EXPECT_EQ(refused.status, 422);
    // POST /pets declares a 422 with an example, so that example replaces the problem document.
    // The problems are then found just in the violation headers, one header for each problem in
    // the order found.
    EXPECT_EQ(refused.body, R"({"error":"invalid"})");
    EXPECT_EQ(refused.headers,
              (HeaderList{{"content-type", "application/json"},
                          {"x-morvane-mock-operation", "POST /pets"},
                          {"x-morvane-mock", "1"},
                          {"x-morvane-mock-violation", "Content-Type \"text/plain\" does not match the declared \"application/json\""},
                          {"x-morvane-mock-violation", "missing required field \"name\" (string)"}}));
    // These values fall outside 100 to 999, and the mock answers 400 instead. The requests lack
    // limit, so each one is a violation.
    for (std::uint16_t status : {0, 99, 1000}) {
        mock::MockConfig odd;
        odd.validation_status = status;
        Mock other(odd);
        EXPECT_EQ(other.send("GET", "/pets").status, 400) << status;
    }
    mock::MockConfig high;
    high.validation_status = 999;
    Mock highest(high);
    // 999 is accepted as it is. GET /pets declares no such response, which leaves the status as
    // the one thing to check.
    EXPECT_EQ(highest.send("GET", "/pets").status, 999);
}

TEST(Handle, CutsViolationHeadersAtTenAndKeepsFiftyViolations) {
    spec::ResolvedSpec spec;
    auto e = endpoint(HttpMethod::Get, "/many");
    // Twelve missing query parameters, one header and one cookie make 14 problems for each
    // request. That is more than the ten headers allowed, while the body still lists all of them
    // in declared order.
    for (int i = 0; i < 12; ++i) e.parameters.push_back(param("p" + std::to_string(i), "query", true));
    e.parameters.push_back(param(std::string(600, 'a'), "header", true));
    e.parameters.push_back(param("caf\xC3\xA9\nx", "cookie", true));
    spec.endpoints = {e};
    Mock mock({}, std::make_shared<mock::spec_source::SharedSpec>(spec));
    for (int i = 0; i < 60; ++i) mock.send("GET", "/many?n=" + std::to_string(i));
    const MockResponse response = mock.send("GET", "/many");
    const auto body = morvane::schema::Json::parse(response.body.view());
    EXPECT_EQ(body["problems"].size(), 14u);
    // The body carries the long name in full; the cut to 512 characters applies to headers alone.
    EXPECT_EQ(body["problems"][12], "missing required header parameter \"" + std::string(600, 'a') + "\"");
    std::vector<std::string> violations;
    for (const auto& [name, value] : response.headers) {
        if (name == "x-morvane-mock-violation") violations.push_back(value);
    }
    ASSERT_EQ(violations.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(violations[static_cast<std::size_t>(i)], body["problems"][static_cast<std::size_t>(i)]);

    // A long problem is cut to 512 characters in its header; non-ASCII and line breaks become spaces.
    spec::ResolvedSpec tail_spec;
    // In the first spec the long and the non-ASCII problem are the 13th and 14th, past the cut at
    // ten headers. This second spec declares just those two, so both reach a header.
    auto tail = endpoint(HttpMethod::Get, "/tail");
    tail.parameters = {param(std::string(600, 'a'), "header", true), param("caf\xC3\xA9\nx", "cookie", true)};
    tail_spec.endpoints = {tail};
    Mock tail_mock({}, std::make_shared<mock::spec_source::SharedSpec>(tail_spec));
    const MockResponse cut = tail_mock.send("GET", "/tail");
    std::vector<std::string> tail_headers;
    for (const auto& [name, value] : cut.headers) {
        if (name == "x-morvane-mock-violation") tail_headers.push_back(value);
    }
    ASSERT_EQ(tail_headers.size(), 2u);
    // The text before the name takes 35 characters, which leaves room for 477 of the 600 letters.
    // The closing quote is cut off with the rest.
    EXPECT_EQ(tail_headers[0], ("missing required header parameter \"" + std::string(600, 'a')).substr(0, 512));
    // The two bytes of the accented letter become one space. The line break shows up as a
    // backslash and an n, so it was already escaped in the problem text before the header was
    // cleaned.
    EXPECT_EQ(tail_headers[1], "missing required cookie parameter \"caf \\nx\"");

    const auto stats = mock.ctx.stats->snapshot();
    // Sixty requests in the loop and one after it are all counted, although no more than 50 of
    // them are kept in detail.
    EXPECT_EQ(stats.rejected, 61u);
    ASSERT_EQ(stats.violations.size(), 50u);
    EXPECT_EQ(stats.violations.front().path, "/many");
    EXPECT_EQ(stats.violations[38].operation, "GET /many");
}

TEST(Handle, InjectsDeclaredFaultsAfterValidation) {
    mock::MockConfig config;
    // At rate 1.0 a request that reaches the roll is faulted if its operation declares a
    // candidate. GET /pets declares 200 and 503, so 503 is the sole choice and the result does not
    // depend on the seed.
    config.fault_rate = 1.0;
    config.fault_seed = 3;
    config.cors = false;
    Mock mock(config);
    const MockResponse fault = mock.send("GET", "/pets?limit=1");
    EXPECT_EQ(fault.status, 503);
    EXPECT_EQ(fault.body, R"({"busy":true})");
    EXPECT_EQ(fault.headers, (HeaderList{{"content-type", "application/json"},
                                          {"x-morvane-mock-operation", "GET /pets"},
                                          {"x-morvane-mock", "1"},
                                          {"x-morvane-mock-fault", "503"}}));
    // A refused request is never faulted.
    EXPECT_EQ(mock.send("GET", "/pets").status, 400);
    const auto stats = mock.ctx.stats->snapshot();
    // The fault is counted apart from served answers, and the refused request shows that
    // validation ended it before a fault was rolled.
    EXPECT_EQ(stats.faulted, 1u);
    EXPECT_EQ(stats.rejected, 1u);
    EXPECT_EQ(stats.served, 0u);
}

// A cut schema shows less than the API declares, so the mock neither checks against it nor
// answers its example: it says which operation was cut.
TEST(Handle, AnswersAnOperationCutAtTheSizeBound500NamingTheCut) {
    spec::ResolvedSpec spec = pet_spec();
    // Marks POST /pets, whose required field and 201 answer would otherwise decide the result.
    spec.endpoints[1].cut = true;
    mock::MockConfig config;
    config.cors = false;
    Mock mock(config, std::make_shared<mock::spec_source::SharedSpec>(std::move(spec)));
    // An empty body, a matching one and one that is not JSON all get the same answer, so the cut
    // is noticed before the body is judged.
    for (const std::string body : {"", R"({"name":"rex"})", "not json"}) {
        const MockResponse response = mock.send("POST", "/pets", {}, body);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(response.body,
                  R"({"error":"the spec's schemas for this operation are too large for the mock","problems":["POST /pets: its fields and examples were cut at the bound of what one resolution builds, so the mock can neither check its requests nor answer them"],"source":"morvane-mock"})");
        EXPECT_EQ(response.headers, (HeaderList{{"content-type", "application/json"},
                                                {"x-morvane-mock", "1"},
                                                {"x-morvane-mock-operation", "POST /pets"}}));
    }
    // The cut belongs to one operation; the others of the same spec are answered as usual.
    EXPECT_EQ(mock.send("GET", "/pets?limit=1").status, 200);
}

// Every operation of Stripe's description, sent as its generated request, is answered with JSON.
TEST(Handle, AnswersEveryOperationOfTheStripeSpecWithJson) {
    // MORVANE_SOURCE_DIR must be set to the source directory; the description is read from a
    // shared directory beside it.
    const auto file = std::filesystem::path(std::getenv("MORVANE_SOURCE_DIR")) /
                      "../shared/testdata/openapi/stripe-spec3-2022-04.json";
    auto document = spec::parse_spec_text(morvane::engine::testing::read_text(file.string()));
    ASSERT_TRUE(document) << document.error().message;
    auto resolved = spec::resolve_spec_document(*document);
    ASSERT_TRUE(resolved) << resolved.error().display();
    // Pins the number of operations, so that a resolver that drops some cannot pass by testing
    // fewer. The served counter at the end must reach the same number.
    ASSERT_EQ(resolved->endpoints.size(), 417u);
    Mock mock({}, std::make_shared<mock::spec_source::SharedSpec>(*resolved));
    for (const spec::ResolvedEndpoint& endpoint : resolved->endpoints) {
        std::string target = concrete_path(endpoint.path);
        char separator = '?';
        for (const spec::ParamDoc& param : endpoint.parameters) {
            // Sends the least that validation accepts: optional parameters are left out, and
            // required ones get the value x. Two required parameters a and b give ?a=x&b=x.
            if (param.location != "query" || !param.required) continue;
            target += separator + param.name + "=x";
            separator = '&';
        }
        HeaderList headers;
        std::string body;
        if (endpoint.request.body && endpoint.request.body->kind == morvane::schema::BodyKind::Multipart) {
            // The boundary named here must match the delimiter lines in the body: --b opens the
            // part and --b-- ends the form. This body is fixed rather than taken from the
            // generated request.
            headers.emplace_back("content-type", "multipart/form-data; boundary=b");
            body = "--b\r\ncontent-disposition: form-data; name=\"purpose\"\r\n\r\nx\r\n--b--\r\n";
        } else if (endpoint.request.body) {
            headers.emplace_back("content-type", endpoint.request.body->contentType);
            body = endpoint.request.body->content;
        }
        const std::string method(morvane::schema::to_text(endpoint.request.method));
        const MockResponse response = mock.send(method, target, headers, body);
        const std::string operation = method + " " + endpoint.path;
        EXPECT_EQ(response.status, 200) << operation << ": " << response.body.view();
        // One operation answers a PDF, as its description says.
        const spec::ResponseDoc* declared = mock::router::success_response(endpoint);
        ASSERT_TRUE(declared && declared->contentType) << operation;
        // This answer is not expected to hold JSON, so it skips the checks below after its status
        // has been tested.
        if (*declared->contentType == "application/pdf") {
            EXPECT_EQ(operation, "GET /v1/quotes/{quote}/pdf");
            continue;
        }
        const auto type = std::find_if(response.headers.begin(), response.headers.end(),
                                       [](const auto& header) { return header.first == "content-type"; });
        ASSERT_NE(type, response.headers.end()) << operation;
        EXPECT_EQ(type->second, "application/json") << operation;
        EXPECT_TRUE(morvane::schema::parse_json_text(response.body.view(), "")) << operation;
    }
    const auto stats = mock.ctx.stats->snapshot();
    EXPECT_EQ(stats.served, 417u);
    EXPECT_EQ(stats.rejected, 0u);
}

TEST(ServeDeclared, PrefersLearnedBodiesAndMarksStaleOrWarnedSpecs) {
    auto spec = pet_spec();
    // The spec has a warning and its source is stale, so both marks could apply. The header says
    // warnings, which shows that this one wins.
    spec.warnings = {"a reference could not be read"};
    mock::MockConfig config;
    config.cors = false;
    // Keys use the status as declared, so the body for the 2XX response is stored under 2XX and
    // not under 200.
    config.bodies = std::make_shared<FixedBodies>(std::map<std::string, std::string>{
        {"GET /pets|200", "learned"}, {"GET /pets/{petId}|2XX", "[2]"}, {"POST /pets|201", ""}});
    Mock mock(config, std::make_shared<StaleSpec>(spec));
    const MockResponse learned = mock.send("GET", "/pets?limit=1");
    EXPECT_EQ(learned.body, "learned");
    // Answers in flight share the learned text: a large body held by many slow clients is held once.
    EXPECT_EQ(mock.send("GET", "/pets?limit=2").body.shared(), learned.body.shared());
    EXPECT_EQ(learned.headers, (HeaderList{{"content-type", "application/json"},
                                            {"x-morvane-mock-operation", "GET /pets"},
                                            {"x-morvane-mock", "1"},
                                            {"x-morvane-mock-spec", "warnings"}}));
    // The reference stays valid after the temporary result is gone, because the source goes on
    // holding the same spec and this test does not replace it.
    const auto& show = (*mock.ctx.spec->current())->endpoints[2];
    // Passes the second response directly, as routing would pick the default one. The range 2XX is
    // sent as status 200.
    const MockResponse ranged = mock::serve_declared(mock.ctx, spec, show, show.responses[1], "GET /pets/{petId}");
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.body, "[2]");
    // An empty spec has no warnings, so the stale mark becomes visible. No body was learned under
    // the key 2XY, and the example is served with a type found from its text.
    const MockResponse plain = mock::serve_declared(mock.ctx, spec::ResolvedSpec{}, show, response("2XY", "hello"), "op");
    EXPECT_EQ(plain.headers.front(), (std::pair<std::string, std::string>{"content-type", "text/plain"}));
    EXPECT_EQ(plain.headers.back(), (std::pair<std::string, std::string>{"x-morvane-mock-spec", "stale"}));
}

// A learned body the response's schema refuses (a reply of another server, or of the API before
// it changed) gives way to the declared example, or to one made up from the schema; a response
// that declares no body serves what was learned.
TEST(ServeDeclared, ALearnedBodyThatBreaksTheSchemaGivesWayToTheExample) {
    auto document = spec::parse_spec_text(R"(
openapi: 3.0.3
info: {title: users, version: '1'}
components:
  schemas:
    User: {type: object, required: [login], properties: {login: {type: string}, id: {type: integer}}}
paths:
  /users/{name}:
    get:
      responses:
        '200':
          description: one
          content: {application/json: {schema: {$ref: '#/components/schemas/User'}, example: {login: octocat, id: 1}}}
  /orgs/{name}:
    get:
      responses:
        '200': {description: one, content: {application/json: {schema: {$ref: '#/components/schemas/User'}}}}
  /teams/{name}:
    get:
      responses:
        '200': {description: one}
)");
    ASSERT_TRUE(document);
    auto resolved = spec::resolve_spec_document(std::make_shared<const morvane::schema::Json>(*document));
    ASSERT_TRUE(resolved);
    // Declared and made-up examples are served indented by two spaces, whereas a learned body
    // keeps the form in which it was learned.
    const std::string example = "{\n  \"login\": \"octocat\",\n  \"id\": 1\n}";
    struct Case {
        const char* target;
        const char* learned;
        std::string served;
    };
    // The first reply fits the schema and is served as learned. The next three fail by a missing
    // login, by an id that is a string, and by not being JSON. /orgs has no example, so one is
    // made up with an empty string and 0. /teams declares no content and therefore has no schema
    // that could refuse the reply.
    const Case cases[] = {
        {"/users/a", R"({"login":"ada","id":7})", R"({"login":"ada","id":7})"},
        {"/users/a", R"({"id":1,"name":"Ada"})", example},
        {"/users/a", R"({"login":"ada","id":"7"})", example},
        {"/users/a", "not json", example},
        {"/orgs/a", R"({"id":1,"name":"Ada"})", "{\n  \"login\": \"\",\n  \"id\": 0\n}"},
        {"/teams/a", R"({"id":1,"name":"Ada"})", R"({"id":1,"name":"Ada"})"},
    };
    for (const Case& c : cases) {
        mock::MockConfig config;
        const std::string target = c.target;
        // Turns the target back into its template to form the table key: /users/a is cut at the
        // last slash and becomes /users/{name}.
        const std::string path = target.substr(0, target.rfind('/')) + "/{name}";
        config.bodies = std::make_shared<FixedBodies>(std::map<std::string, std::string>{{"GET " + path + "|200", c.learned}});
        Mock mock(config, std::make_shared<mock::spec_source::SharedSpec>(*resolved));
        EXPECT_EQ(mock.send("GET", c.target).body.view(), c.served) << c.target << " " << c.learned;
    }
}

TEST(ProblemDocument, A204HasNoBodyButKeepsItsMockHeaders) {
    Mock mock;
    const MockResponse empty = mock::problem(mock.ctx, 204, "gone", {"x"});
    EXPECT_EQ(empty.body, "");
    // Skips the first element, the content type, since there is no body for it to describe.
    EXPECT_EQ(empty.headers, HeaderList(cors_problem_headers.begin() + 1, cors_problem_headers.end()));
    const MockResponse escaped = mock::problem(mock.ctx, 400, "e", {"tab\there \"q\" caf\xC3\xA9 \x01"});
    // Quotes, the tab and the control byte are escaped as JSON requires, while the UTF-8 bytes of
    // the accented letter pass through unchanged.
    EXPECT_EQ(escaped.body, "{\"error\":\"e\",\"problems\":[\"tab\\there \\\"q\\\" caf\xC3\xA9 \\u0001\"],\"source\":\"morvane-mock\"}");
}

TEST(HeaderSafe, CutsAndReplacesCharacters) {
    // Length is counted in characters, not bytes: after 511 letters the three-byte euro sign is
    // the 512th character, becomes one space, and yz is dropped. CR, LF and tab turn into one
    // space each, and so does a byte that is not valid UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf "},
        {"a\r\nb\tc", "a  b c"},
        {std::string(600, 'x'), std::string(512, 'x')},
        {std::string(511, 'x') + "\xE2\x82\xAC" + "yz", std::string(511, 'x') + " "},
        {"bad\xFF", "bad "},
    };
    for (const auto& [given, safe] : cases) EXPECT_EQ(mock::header_safe(given), safe);
    HeaderList headers;
    mock::insert_header(headers, "x-a", "1");
    // A name with a blank and an empty name are not valid header names and are dropped without an
    // error. X-A then replaces x-a, because names are compared without regard to case, and its own
    // spelling is kept.
    mock::insert_header(headers, "bad name", "2");
    mock::insert_header(headers, "", "3");
    mock::insert_header(headers, "X-A", "4");
    EXPECT_EQ(headers, (HeaderList{{"X-A", "4"}}));
}

TEST(SharedSpec, SwapsWholeSpecsWhileHoldersKeepTheirs) {
    spec::ResolvedSpec first;
    first.endpoints = {endpoint(HttpMethod::Get, "/a")};
    mock::spec_source::SharedSpec holder(first);
    // The copy shares its content with the original, so a spec published through one is seen
    // through the other. A reference taken earlier keeps the old spec alive, so a request in
    // progress does not see it change midway.
    const mock::spec_source::SharedSpec copy = holder;
    const mock::SpecRef held = *copy.current();
    spec::ResolvedSpec second;
    holder.set(second);
    EXPECT_EQ((*copy.current())->endpoints.size(), 0u);
    EXPECT_EQ(held->endpoints.size(), 1u);
    EXPECT_FALSE(copy.is_stale());
}

TEST(BodyKey, JoinsMethodPathAndDeclaredKey) {
    EXPECT_EQ(mock::body_key(endpoint(HttpMethod::Get, "/pets/{petId}"), "200"), "GET /pets/{petId}|200");
    // The declared status goes into the key exactly as written, blank included. Trimming it would
    // give a different key and miss a body stored under the declared text.
    EXPECT_EQ(mock::body_key(endpoint(HttpMethod::Options, "/"), " 2XX"), "OPTIONS /| 2XX");
}

}  // namespace

// A Swagger 2.0 description is mocked as 2.0 defines it: responses give their schema and their
// examples by media type, a body is the `in: body` parameter's schema, a form its formData fields.
TEST(Handle, MocksSwagger2BodiesFormsAndResponses) {
    // The Pet schema serves both as the request's rule and as the source of made-up answers. Its
    // age has an exclusive minimum of 0, so 0 is refused in a request and 1 is the value made up
    // for an answer.
    auto document = spec::parse_spec_text(R"(
swagger: '2.0'
info: {title: pets, version: '1'}
host: pets.example.com
basePath: /v2
consumes: [application/json]
produces: [application/json]
definitions:
  Pet:
    type: object
    required: [name]
    properties:
      name: {type: string}
      age: {type: integer, minimum: 0, exclusiveMinimum: true}
paths:
  /pets:
    post:
      parameters:
        - {name: pet, in: body, required: true, schema: {$ref: '#/definitions/Pet'}}
      responses:
        '201': {description: made, schema: {$ref: '#/definitions/Pet'}}
    get:
      produces: [application/xml, application/json]
      responses:
        '200':
          description: all
          schema: {type: array, items: {$ref: '#/definitions/Pet'}}
          examples: {application/json: [{name: Rex}]}
  /pets/{id}/photo:
    parameters:
      - {name: id, in: path, required: true, type: string}
    post:
      consumes: [multipart/form-data]
      parameters:
        - {name: file, in: formData, type: file, required: true}
        - {name: note, in: formData, type: string}
      responses:
        '204': {description: stored}
  /login:
    post:
      consumes: [application/x-www-form-urlencoded]
      parameters:
        - {name: user, in: formData, type: string, required: true}
        - {name: tries, in: formData, type: integer, minimum: 1}
      responses:
        '200': {description: in, examples: {text/plain: welcome}}
)");
    ASSERT_TRUE(document) << document.error().message;
    auto resolved = spec::resolve_spec_document(std::make_shared<const morvane::schema::Json>(*document));
    ASSERT_TRUE(resolved) << resolved.error().display();
    ASSERT_EQ(resolved->servers.size(), 1u);
    // The description names no scheme, and https is used. Host and basePath make up the rest of
    // the URL, which is also why /v2/pets is routed to /pets.
    EXPECT_EQ(resolved->servers[0].url, "https://pets.example.com/v2");
    const auto& login = resolved->endpoints.at(3);
    ASSERT_TRUE(login.request.body && login.bodyDoc);
    // The generated form gives a string field an empty value and raises tries to its minimum of 1.
    EXPECT_EQ(login.request.body->content, "user=&tries=1");
    EXPECT_EQ(login.bodyDoc->contentType, "application/x-www-form-urlencoded");
    const auto& photo = resolved->endpoints.at(2);
    ASSERT_TRUE(photo.request.body);
    EXPECT_EQ(photo.request.body->kind, morvane::schema::BodyKind::Multipart);
    ASSERT_EQ(photo.request.body->parts.size(), 2u);
    // The part kinds follow the formData types: the field of type file becomes a file part. This
    // operation is checked in its resolved form and is not sent to the mock below.
    EXPECT_EQ(photo.request.body->parts[0].kind, morvane::schema::BodyPartKind::File);

    mock::MockConfig config;
    config.validate = true;
    Mock mock(config, std::make_shared<mock::spec_source::SharedSpec>(*resolved));
    const HeaderList json{{"content-type", "application/json"}};
    struct Case {
        const char* method;
        const char* target;
        HeaderList headers;
        const char* body;
        unsigned status;
        const char* answer;  // the body, or a text the problems hold
    };
    // The table pairs accepted requests with refused ones. A form without tries passes since just
    // user is required, and the type check refuses JSON where a form is declared. The quotes
    // around user are written with backslashes because the problem is searched for inside JSON
    // text.
    const Case cases[] = {
        {"POST", "/v2/pets", json, R"({"name":"Rex","age":3})", 201, "{\n  \"name\": \"\",\n  \"age\": 1\n}"},
        {"POST", "/v2/pets", json, R"({"age":3})", 400, "name"},
        {"POST", "/v2/pets", json, R"({"name":"Rex","age":0})", 400, "age"},
        {"POST", "/v2/pets", json, "", 400, "missing required request body (the spec declares application/json)"},
        {"GET", "/v2/pets", {}, "", 200, "[\n  {\n    \"name\": \"Rex\"\n  }\n]"},
        {"POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}}, "user=ada", 200, "welcome"},
        {"POST", "/login", {{"content-type", "application/x-www-form-urlencoded"}}, "tries=2", 400,
         "missing required formData parameter \\\"user\\\""},
        {"POST", "/login", {{"content-type", "application/json"}}, R"({"user":"ada"})", 400, "does not match the declared"},
    };
    for (const Case& c : cases) {
        const MockResponse response = mock.send(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << response.body.view();
        // Answers below 300 must match in full. A refusal is a problem document, of which just the
        // telling fragment is looked for.
        if (c.status < 300) {
            EXPECT_EQ(response.body.view(), c.answer) << c.method << " " << c.target;
        } else {
            EXPECT_NE(response.body.view().find(c.answer), std::string_view::npos) << c.body << ": " << response.body.view();
        }
    }
}
