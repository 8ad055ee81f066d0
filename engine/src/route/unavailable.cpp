#include <morvane/engine/route/route_rewriter.hpp>

#include <fmt/format.h>

namespace morvane::engine::route {

namespace {

class UnavailableRouteRewriter final : public RouteRewriter {
public:
    bool gateway_transcodes(const schema::RouteMatcher&) const override { return false; }
    std::optional<schema::Request> transcode(const schema::Request&, const protocol::grpc::PoolPtr&) override { return std::nullopt; }
    EngineResult<RewriteOutcome> rewrite(const schema::Request&, const schema::RouteMatcher& matcher,
                                         const RouteBinding&) const override {
        // Returning an error, not the unchanged request, keeps the caller from taking the request
        // as routed through the gateway.
        return EngineError(EngineError::Route{
            fmt::format("gateway route rewriting is not available yet, so the request cannot go through '{}'",
                        matcher.name)});
    }
};

}  // namespace

std::shared_ptr<RouteRewriter> unavailable_route_rewriter() { return std::make_shared<UnavailableRouteRewriter>(); }

}  // namespace morvane::engine::route
