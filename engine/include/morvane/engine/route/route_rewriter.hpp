#pragma once

#include <memory>
#include <optional>
#include <string>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/grpc/grpc_protocol.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/route_matcher.hpp>

namespace morvane::engine::route {

// The request's route matcher reference, its gateway address already substituted.
struct RouteBinding {
    std::string matcher;
    std::optional<std::string> upstream;
    std::optional<std::string> gatewayUrl;
};

struct RewriteOutcome {
    schema::Request request;  // unchanged when no route matched
    bool matched = false;
    std::optional<std::string> note;  // why nothing applied; absent when matched
};

// Gateway route rewriting and gRPC-to-REST transcoding.
class RouteRewriter {
public:
    virtual ~RouteRewriter() = default;
    virtual bool gateway_transcodes(const schema::RouteMatcher& matcher) const = 0;
    // The HTTP form of a gRPC request under its method's HTTP rule in `pool`; none when the
    // method or its message cannot be used.
    virtual std::optional<schema::Request> transcode(const schema::Request& request,
                                                     const protocol::grpc::PoolPtr& pool) = 0;
    virtual EngineResult<RewriteOutcome> rewrite(const schema::Request& request, const schema::RouteMatcher& matcher,
                                                 const RouteBinding& binding) const = 0;
};

// Refuses every rewrite, so that a request naming a gateway is never sent past it unchanged:
// no gateway reader is built in yet.
std::shared_ptr<RouteRewriter> unavailable_route_rewriter();

// Rewrites through the gateway configurations of route matchers and transcodes by HTTP rules.
std::shared_ptr<RouteRewriter> gateway_route_rewriter();

}  // namespace morvane::engine::route
