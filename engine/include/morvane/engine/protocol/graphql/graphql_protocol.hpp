#pragma once

#include <memory>

#include <morvane/engine/protocol/http/http_protocol.hpp>
#include <morvane/engine/protocol/protocol_handler.hpp>

namespace morvane::engine::protocol::graphql {

// The GraphQL-over-HTTP POST of a request: its query, variables and operation name as a compact
// JSON body, byte for byte the same each time, so that a signature over it stays valid.
EngineResult<schema::Request> to_http_request(const schema::Request& request);

// Sends GraphQL requests through the shared HTTP handler, so they share its clients and jar.
class GraphqlProtocol final : public ProtocolHandler {
public:
    explicit GraphqlProtocol(std::shared_ptr<http::HttpProtocol> http) : http_(std::move(http)) {}

    boost::asio::awaitable<EngineResult<EngineResponse>> send(schema::Request request) override;
    boost::asio::awaitable<EngineResult<EngineResponse>> send_with(schema::Request request,
                                                                   HandlerContext context) override;

private:
    std::shared_ptr<http::HttpProtocol> http_;
};

}  // namespace morvane::engine::protocol::graphql
