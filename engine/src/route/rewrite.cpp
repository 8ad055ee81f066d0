/*
 * Rewrites a request aimed at an upstream service so that it goes through a gateway instead. The
 * matcher is parsed into routes, the request's upstream path is tried against the explicit
 * overrides, and then the routes are run backwards to find the gateway path that leads to it. The
 * best match is put into a copy of the request, as a new URL or, for gRPC, a new service and
 * method. If nothing fits, the request comes back as it was, with a note that says why.
 */
#include <morvane/engine/route/rewrite.hpp>

#include <fmt/format.h>

#include <map>

#include <morvane/engine/text.hpp>
#include <morvane/engine/transcode/transcode.hpp>

namespace morvane::engine::route {

namespace {

std::string_view strip_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// Empty text gives one empty segment, so the result always has at least one entry. The views point
// into the text passed in.
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(text.substr(start));
            return segments;
        }
        segments.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// A segment in braces matches whatever stands at its position, and the other segments must be
// equal. With from `/users/{id}` and to `/v1/u/{id}`, the path `/users/42` captures id = 42 and
// gives `/v1/u/42`. Slashes at either end do not count in this comparison.
std::optional<std::string> apply_override(const schema::RouteOverride& override, std::string_view path) {
    if (override.from == path) return override.to;
    const std::vector<std::string_view> templ = split_segments(strip_slashes(override.from));
    const std::vector<std::string_view> given = split_segments(strip_slashes(path));
    if (templ.size() != given.size()) return std::nullopt;
    std::map<std::string, std::string, std::less<>> captured;  // byte order of names
    for (std::size_t i = 0; i < templ.size(); ++i) {
        std::string_view segment = templ[i];
        if (!segment.empty() && segment.front() == '{' && segment.back() == '}') {
            while (!segment.empty() && segment.front() == '{') segment.remove_prefix(1);
            while (!segment.empty() && segment.back() == '}') segment.remove_suffix(1);
            // If a name occurs twice in the template, the later segment replaces the earlier one.
            captured.insert_or_assign(std::string(segment), std::string(given[i]));
        } else if (segment != given[i]) {
            return std::nullopt;
        }
    }
    std::string result = override.to;
    // In the format string the doubled braces print literal ones, so the name id becomes the
    // placeholder `{id}`.
    for (const auto& [name, value] : captured) replace_all(result, fmt::format("{{{}}}", name), value);
    return result;
}

// Only the order of the numbers matters. Rank 0 does not come up in rewrite, since invert turns
// regex routes down.
int kind_rank(PathMatch kind) {
    switch (kind) {
        case PathMatch::Exact: return 2;
        case PathMatch::Prefix: return 1;
        case PathMatch::Regex: return 0;
    }
    return 0;
}

// The kind decides first, and the path length only between equal kinds: an exact `/a` beats a
// prefix `/api/v2`, which in turn beats a prefix `/api`. Full equality gives false, and rewrite
// relies on that for ties.
bool ranks_lower(const GatewayRoute& candidate, const GatewayRoute& chosen) {
    const int a = kind_rank(candidate.kind);
    const int b = kind_rank(chosen.kind);
    if (a != b) return a < b;
    return candidate.path.size() < chosen.path.size();
}

RewriteOutcome unchanged(const schema::Request& request, std::string note) {
    return {request, false, std::move(note)};
}

class GatewayRouteRewriter final : public RouteRewriter {
public:
    bool gateway_transcodes(const schema::RouteMatcher& matcher) const override {
        // The namespace qualifier is needed: without it the name would find this member again, not
        // the free function.
        return route::gateway_transcodes(matcher);
    }
    std::optional<schema::Request> transcode(const schema::Request& request,
                                             const protocol::grpc::PoolPtr& pool) override {
        auto transcoded = transcode::transcode_request(request, pool);
        if (!transcoded) return std::nullopt;
        return std::move(transcoded).value();
    }
    EngineResult<RewriteOutcome> rewrite(const schema::Request& request, const schema::RouteMatcher& matcher,
                                         const RouteBinding& binding) const override {
        // The free function returns a plain outcome, so a matcher that cannot be parsed shows up
        // here as an unchanged request with a note, not as an error.
        return route::rewrite(request, matcher, binding);
    }
};

}  // namespace

// Undoes a prefix rewrite by swapping the upstream prefix for the route's own path. With path
// `/api` and prefix `/v1`, `/v1/users` leaves `/users`, which is joined to `/api`. An empty
// prefix, or one made only of slashes, accepts any upstream path whole.
std::optional<std::string> invert(const GatewayRoute& route, std::string_view upstream_path) {
    const auto* prefix = std::get_if<PrefixRewrite>(&route.rewrite);
    if (route.kind == PathMatch::Regex || !prefix) return std::nullopt;
    std::string_view r = prefix->prefix;
    while (!r.empty() && r.back() == '/') r.remove_suffix(1);
    std::string_view rest = upstream_path;
    if (!r.empty()) {
        if (upstream_path.substr(0, r.size()) != r) return std::nullopt;
        rest = upstream_path.substr(r.size());
        // The prefix must end at a segment border; otherwise `/v1` would also claim `/v1beta`.
        if (!rest.empty() && rest.front() != '/') return std::nullopt;
    }
    return join_paths(route.path, rest);
}

RewriteOutcome build_outcome(const schema::Request& request, const RouteBinding& binding,
                             std::string_view gateway_path) {
    // The outcome holds its own copy of the request, and the edits below go to that copy through
    // the reference.
    RewriteOutcome outcome{request, true, std::nullopt};
    schema::Request& out = outcome.request;
    std::optional<std::string_view> gateway;
    if (binding.gatewayUrl) {
        const std::string_view trimmed = trim(*binding.gatewayUrl);
        // A gateway URL of only blanks counts as not set, so the request keeps its old address.
        if (!trimmed.empty()) gateway = trimmed;
    }
    if (out.grpc) {
        if (gateway) out.url = std::string(*gateway);
        std::string_view rest = gateway_path;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // Splitting at the last slash keeps the method a single segment: `/pkg.Svc/Get` gives
        // service `pkg.Svc` and method `Get`. If either half would be missing, the old names stay.
        const std::size_t last = rest.rfind('/');
        if (last != std::string_view::npos && last + 1 < rest.size()) {
            out.grpc->service = std::string(rest.substr(0, last));
            out.grpc->method = std::string(rest.substr(last + 1));
        }
        return outcome;
    }
    const SplitUrl old = split_url(out.url);
    // The trailing slash goes because the gateway path normally brings its own leading one. The
    // old query is put back afterwards.
    std::string url = gateway ? trim_trailing_slash(*gateway) : old.origin;
    url += gateway_path;
    if (old.query) url += fmt::format("?{}", *old.query);
    out.url = std::move(url);
    return outcome;
}

RewriteOutcome rewrite(const schema::Request& request, const schema::RouteMatcher& matcher,
                       const RouteBinding& binding) {
    auto parsed = parse_gateway(matcher);
    if (!parsed) return unchanged(request, parsed.error().display());

    const std::string path =
        request.grpc ? fmt::format("/{}/{}", request.grpc->service, request.grpc->method) : split_url(request.url).path;

    // Overrides come before the parsed routes, and the first one that fits wins, so their order in
    // the matcher matters.
    for (const schema::RouteOverride& override : matcher.overrides) {
        if (binding.upstream && override.upstream != *binding.upstream) continue;
        if (auto next = apply_override(override, path)) return build_outcome(request, binding, *next);
    }

    const GatewayRoute* chosen = nullptr;
    std::string chosen_path;
    for (const GatewayRoute& route : parsed->routes) {
        if (binding.upstream && route.upstream != *binding.upstream) continue;
        auto gateway_path = invert(route, path);
        if (!gateway_path) continue;
        // Only a strictly lower rank is skipped, so of two equal routes the later one is taken.
        if (chosen && ranks_lower(route, *chosen)) continue;
        chosen = &route;
        chosen_path = std::move(*gateway_path);
    }
    if (chosen) return build_outcome(request, binding, chosen_path);
    return unchanged(request, fmt::format("no gateway route matched '{}'", path));
}

std::vector<RewriteOutcome> preview_routes(const schema::RouteMatcher& matcher, const RouteBinding& binding,
                                           const std::vector<schema::Request>& requests) {
    std::vector<RewriteOutcome> outcomes;
    outcomes.reserve(requests.size());
    for (const schema::Request& request : requests) outcomes.push_back(rewrite(request, matcher, binding));
    return outcomes;
}

std::shared_ptr<RouteRewriter> gateway_route_rewriter() { return std::make_shared<GatewayRouteRewriter>(); }

}  // namespace morvane::engine::route
