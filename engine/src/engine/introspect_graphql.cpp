#include <morvane/engine/engine.hpp>

#include <fmt/format.h>

#include <morvane/engine/introspect/graphql_schema.hpp>
#include <morvane/engine/text.hpp>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

boost::asio::awaitable<EngineResult<introspect::GraphqlSchema>> Engine::introspect_graphql(
    schema::Request request, schema::Environment env, SendCtx ctx, std::vector<schema::RouteMatcher> routes,
    SendLayers layers) {
    request.protocol = schema::Protocol::Graphql;
    request.method = schema::HttpMethod::Post;
    request.body.reset();
    // The probe limits narrow the send's own deadline and response cap, so neither a silent
    // server nor an endless reply holds the probe.
    settings::EffectiveSettings bounded = effective_settings(request, layers, ctx);
    const std::size_t reply_limit = bound_probe(bounded, probe_limits_.reply_bytes);
    schema::SendSettings own = request.settings.value_or(schema::SendSettings{});
    own.timeoutMs = bounded.timeoutMs.value;
    own.maxResponseBytes = bounded.maxResponseBytes.value;
    request.settings = std::move(own);
    // An older server refuses what the newer document asks: it is asked again without.
    bool newer = true;
    while (true) {
        schema::Request attempt = request;
        attempt.graphql =
            schema::GraphqlCall{std::string(introspect::introspection_query(newer)), std::nullopt, std::nullopt};
        schema::Environment attempt_env = env;
        SendCtx attempt_ctx = ctx;
        std::vector<schema::RouteMatcher> attempt_routes = routes;
        SendLayers attempt_layers = layers;
        auto sent = co_await send_with_settings(std::move(attempt), std::move(attempt_env), std::move(attempt_ctx),
                                                std::move(attempt_routes), std::move(attempt_layers));
        if (!sent) co_return std::move(sent).error();
        const protocol::EngineResponse& response = sent.value();
        const std::size_t received = response.body_bytes ? response.body_bytes->size() : response.body.size();
        if (received > reply_limit) {
            co_return EngineError(EngineError::Graphql{
                fmt::format("the introspection reply is larger than {} bytes", reply_limit)});
        }
        if (response.status >= 400 && trim(response.body).empty()) {
            co_return EngineError(EngineError::Graphql{
                fmt::format("the introspection request came back HTTP {} with an empty body", response.status)});
        }
        if (newer && introspect::refuses_newer_introspection(response.body)) {
            newer = false;
            continue;
        }
        co_return introspect::parse_introspection(response.body);
    }
}

}  // namespace morvane::engine
