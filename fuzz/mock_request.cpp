// Request heads and bodies as any client may send them, read as the mock server reads them and
// answered by its pipeline against a small spec.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <morvane/engine/mock/handle.hpp>
#include <morvane/engine/spec/resolve_document.hpp>

#include "mock/request_head.hpp"
#include "readers.hpp"

namespace morvane::fuzz::mock_request_target {

using namespace morvane::engine;
namespace http = boost::beast::http;

namespace {

// Only the default response names a media type. With an exact success, an exact failure and a
// catch-all, the answer has a different kind of key to fall on whichever status is looked for.
spec::ResolvedEndpoint endpoint(morvane::schema::HttpMethod method, std::string path) {
    spec::ResolvedEndpoint e;
    e.request.method = method;
    e.path = std::move(path);
    e.responses = {spec::ResponseDoc{"200", {}, {}, "[]", {}}, spec::ResponseDoc{"503", {}, {}, "{}", {}},
                   spec::ResponseDoc{"default", {}, "application/json", "{\"error\":1}", {}}};
    return e;
}

// The body of POST /pets is checked against its schema as written: value rules, alternatives
// and a recursive reference.
constexpr std::string_view pets_document = R"({"openapi": "3.1.0", "paths": {"/pets": {"post": {
  "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Pet"}}}},
  "responses": {"200": {"description": "made"}}}}},
  "components": {"schemas": {
    "Pet": {"type": "object", "required": ["name"], "additionalProperties": false,
      "properties": {"name": {"type": "string", "minLength": 1, "pattern": "^[a-z]+$"},
        "born": {"type": "string", "format": "date-time"}, "site": {"type": "string", "format": "uri"},
        "weight": {"type": "number", "exclusiveMinimum": 0, "multipleOf": 0.5},
        "tags": {"type": "array", "uniqueItems": true, "maxItems": 8, "items": {"$ref": "#/components/schemas/Tag"}},
        "parent": {"$ref": "#/components/schemas/Pet"}},
      "oneOf": [{"required": ["born"]}, {"required": ["site"]}, {"properties": {"weight": {"enum": [1, 2.5, null]}}}]},
    "Tag": {"anyOf": [{"type": "integer", "format": "int32"}, {"type": "object", "required": ["id"],
      "properties": {"id": {"type": ["string", "null"], "format": "uuid"}}}]}}}})";

// Built on the first input and kept for the life of the process, so the spec is parsed and
// resolved once and each later input pays only for its own request. The document is a constant
// that has to parse and resolve: neither the parse nor value() has a fallback here.
const mock::Ctx& context() {
    static const mock::Ctx ctx = [] {
        spec::ResolvedSpec spec =
            spec::resolve_spec_document(std::make_shared<const morvane::schema::Json>(
                                            morvane::schema::Json::parse(pets_document)))
                .value();
        spec.servers = {spec::ServerDoc{"http://petstore.swagger.io/api", {}, {}}};
        // One parameter each from the query, a header and a cookie, so a single GET /pets makes
        // the pipeline look in all three places.
        auto list = endpoint(morvane::schema::HttpMethod::Get, "/pets");
        list.parameters = {spec::ParamDoc{"limit", "query", true, "integer", {}},
                           spec::ParamDoc{"X-Key", "header", true, {}, {}}, spec::ParamDoc{"session", "cookie", true, {}, {}}};
        auto create = endpoint(morvane::schema::HttpMethod::Post, "/pets");
        // The resolved document has one operation, POST /pets, so front() is that endpoint and
        // carries the Pet schema. This has to come before spec.endpoints is replaced below, after
        // which front() would be the GET, which has no body description.
        create.bodyDoc = spec.endpoints.front().bodyDoc;
        spec.endpoints = {list, create, endpoint(morvane::schema::HttpMethod::Get, "/pets/{id}"),
                          endpoint(morvane::schema::HttpMethod::Delete, "/pets/{id}")};
        mock::MockConfig config;
        config.max_body_bytes = 4096;
        config.fault_rate = 0.3;
        config.fault_seed = 1;
        return mock::Ctx(config, std::make_shared<mock::spec_source::SharedSpec>(spec), std::make_shared<mock::SharedStats>());
    }();
    return ctx;
}

}  // namespace

// Works in the order a server does: the head is parsed and routed first, and the body is read only
// if routing gave no answer of its own. An incomplete or malformed head ends the input early.
MORVANE_FUZZ_TARGET(mock_request) {
    const mock::Ctx& ctx = context();
    http::request_parser<http::empty_body> head_parser;
    // Beast checks a declared Content-Length against its limit while it finishes the header. With
    // its default limit left on, a very large length would fail here as a bad head and never
    // become the BodyTooLong below.
    head_parser.body_limit(boost::none);
    boost::beast::error_code error;
    // The parser is not eager, so it stops at the end of the header, and `used` is the offset of
    // the first body byte.
    const std::size_t used = head_parser.put(boost::asio::buffer(data, size), error);
    if (error || !head_parser.is_header_done()) return 0;
    const mock::RequestHead head = mock::head_of(head_parser.get());
    auto routed = mock::route_request(ctx, head);
    if (std::holds_alternative<mock::MockResponse>(routed)) return 0;

    // After the return above, routed can only hold a Routed, which the std::get at the end relies
    // on.
    mock::BodyOutcome body = mock::BodyBytes{};
    // A declared length over the limit is refused without reading a body byte: Content-Length 5000
    // against 4096 gives BodyTooLong{5000}.
    if (const auto length = head_parser.content_length(); length && *length > ctx.config.max_body_bytes) {
        body = mock::BodyTooLong{*length};
    } else {
        // Beast lets a parser change its body type only while no body has been parsed, which holds
        // because the head parser stopped at the header. The limit was lifted for the head, so it
        // is set again here; it is what catches a chunked body, which declares no length.
        http::request_parser<http::string_body> parser(std::move(head_parser));
        parser.body_limit(ctx.config.max_body_bytes);
        // One put may take only part of what it is given, so the loop goes on from where it
        // stopped. A Content-Length body cut short by the end of the input leaves no error, and
        // the bytes gathered so far become the body.
        std::size_t at = used;
        while (!error && !parser.is_done() && at < size) at += parser.put(boost::asio::buffer(data + at, size - at), error);
        // The real size is unknown when reading stops at the limit, so the smallest size over it
        // is reported, 4097 here.
        if (error == http::error::body_limit) body = mock::BodyTooLong{ctx.config.max_body_bytes + 1};
        else if (error) body = mock::BodyUnreadable{error.message()};
        else body = mock::BodyBytes{std::move(parser.get().body())};
    }
    (void)mock::answer_request(ctx, head, std::get<mock::Routed>(routed), std::move(body));
    return 0;
}

}  // namespace morvane::fuzz::mock_request_target
