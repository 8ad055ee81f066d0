/*
 * Turns a schema source into one contract::ResolvedSchema, whatever its kind. An OpenAPI document
 * is loaded from its location, while the other kinds are asked over the network through the
 * engine's own probe methods. Each path returns its first error; otherwise it converts the answer
 * and passes along the location it came from.
 */
#include <morvane/engine/engine.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

boost::asio::awaitable<EngineResult<contract::ResolvedSchema>> Engine::resolve_schema(
    schema::SpecSource source, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
    SendLayers layers, std::optional<schema::Request> probe, spec::LoadOptions openapi) {
    // A given probe keeps everything but its address: the source's location replaces its url even
    // when it has one.
    schema::Request request = probe ? std::move(*probe) : blank_request(source.location);
    request.url = source.location;
    const std::string location = source.location;
    // A source with no kind is treated as OpenAPI.
    switch (source.kind.value_or(schema::SpecSourceKind::Openapi)) {
        case schema::SpecSourceKind::Openapi: {
            // The document is fetched as any spec is: the probe's headers and auth stay out.
            auto resolved = co_await spec::resolve_spec(location, std::move(openapi));
            if (!resolved) co_return std::move(resolved).error();
            co_return contract::ResolvedSchema::from_openapi(resolved->spec, location, &resolved->document);
        }
        case schema::SpecSourceKind::GrpcReflection: {
            // Only one case runs, so each may move the parameters. The routes are not handed over
            // here, as reflection takes none.
            auto reflected = co_await reflect_grpc(std::move(request), std::move(env), std::move(ctx),
                                                   std::move(layers));
            if (!reflected) co_return std::move(reflected).error();
            // Reflection yields a serialized descriptor set, which must become a pool before
            // conversion; that step can fail on its own.
            auto pool = protocol::grpc::pool_from_descriptor_set_bytes(reflected->descriptor_set);
            if (!pool) co_return std::move(pool).error();
            co_return contract::ResolvedSchema::from_grpc(pool.value(), location);
        }
        case schema::SpecSourceKind::Graphql: {
            auto introspected = co_await introspect_graphql(std::move(request), std::move(env), std::move(ctx),
                                                            std::move(routes), std::move(layers));
            if (!introspected) co_return std::move(introspected).error();
            co_return contract::ResolvedSchema::from_graphql(introspected.value(), location);
        }
        case schema::SpecSourceKind::Mcp: {
            auto listed = co_await list_mcp_tools(std::move(request), std::move(env), std::move(ctx),
                                                  std::move(routes), std::move(layers));
            if (!listed) co_return std::move(listed).error();
            co_return contract::ResolvedSchema::from_mcp(listed.value(), location);
        }
    }
    // Reached only when kind holds a value that no case names, since each case returns.
    co_return EngineError(EngineError::NotImplemented{"this kind of schema source"});
}

}  // namespace morvane::engine
