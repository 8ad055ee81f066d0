/*
 * Sends a GraphQL call as an ordinary HTTP POST with a JSON body. Both send paths first rewrite
 * the request with to_http_request, then hand the result to the HTTP handler in http_. A request
 * that cannot be rewritten returns its error before that handler is called.
 */
#include <morvane/engine/protocol/graphql/graphql_protocol.hpp>

#include <fmt/format.h>

#include <morvane/schema/json.hpp>
#include <morvane/schema/json_text.hpp>

namespace morvane::engine::protocol::graphql {

namespace {

EngineError failure(std::string message) { return EngineError(EngineError::Graphql{std::move(message)}); }

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

EngineResult<schema::Request> to_http_request(const schema::Request& request) {
    if (!request.graphql) return failure("request is missing GraphQL call details");
    const schema::GraphqlCall& call = *request.graphql;
    // Starts as an empty object, so missing or blank variables go out as "variables": {} instead
    // of failing to parse as JSON.
    schema::Json variables = schema::Json::object();
    if (call.variables && !blank(*call.variables)) {
        auto parsed = schema::parse_json_text(*call.variables, "");
        if (!parsed) return failure(fmt::format("invalid variables JSON: {}", parsed.error().message));
        variables = std::move(*parsed);
    }
    schema::Json body = schema::Json::object();
    body["query"] = call.query;
    body["variables"] = std::move(variables);
    // An empty name names no operation: servers refuse it for a single anonymous query, and
    // GraphQL over HTTP lets the member be left out.
    if (call.operationName && !call.operationName->empty()) body["operationName"] = *call.operationName;
    std::string text;
    // dump throws on strings that are not valid UTF-8, for instance in the query text; the
    // exception becomes an ordinary error result here.
    try {
        text = body.dump();
    } catch (const schema::Json::exception& e) {
        return failure(fmt::format("failed to encode GraphQL request body: {}", e.what()));
    }
    // Copying the whole request keeps the URL, headers and settings. Only the protocol, method and
    // body are replaced, and the GraphQL block is dropped because its content now lives in the
    // body.
    schema::Request out = request;
    out.protocol = schema::Protocol::Http;
    out.method = schema::HttpMethod::Post;
    out.graphql.reset();
    out.body = schema::Body::text("application/json", std::move(text));
    return out;
}

boost::asio::awaitable<EngineResult<EngineResponse>> GraphqlProtocol::send(schema::Request request) {
    auto converted = to_http_request(request);
    if (!converted) co_return std::move(converted).error();
    auto sent = co_await http_->send(std::move(converted).value());
    co_return sent;
}

boost::asio::awaitable<EngineResult<EngineResponse>> GraphqlProtocol::send_with(schema::Request request,
                                                                               HandlerContext context) {
    auto converted = to_http_request(request);
    if (!converted) co_return std::move(converted).error();
    // The context is passed on unchanged, so settings already resolved for this call also govern
    // the HTTP exchange.
    auto sent = co_await http_->send_with(std::move(converted).value(), std::move(context));
    co_return sent;
}

}  // namespace morvane::engine::protocol::graphql
