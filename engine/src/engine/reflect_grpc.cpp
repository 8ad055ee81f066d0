#include <morvane/engine/engine.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

boost::asio::awaitable<EngineResult<protocol::grpc::GrpcReflection>> Engine::reflect_grpc(schema::Request request,
                                                                                          schema::Environment env,
                                                                                          SendCtx ctx,
                                                                                          SendLayers layers) {
    // A probe names its target directly: no gateway rewrites it.
    std::vector<schema::RouteMatcher> no_routes;
    auto prepared = co_await prepare(std::move(request), std::move(env), ctx, no_routes, layers);
    if (!prepared) co_return std::move(prepared).error();
    protocol::HandlerContext context = context_for(prepared.value(), layers, ctx);
    // The engine's own handler, whatever sends gRPC: its pool cache is the one later calls read.
    auto reflected = co_await grpc_protocol_->reflect(std::move(prepared->request), std::move(context));
    co_return reflected;
}

}  // namespace morvane::engine
