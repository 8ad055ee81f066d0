/*
 * Checks the mapping from a service's own path back to the path a gateway exposes for it, which is
 * the gateway's routing applied in reverse. Each case joins a gateway configuration, a binding
 * that may narrow the service and replace the origin, and a request. A miss returns the request
 * unchanged with a note saying why. The last tests cover gRPC paths that can't be split and the
 * batch preview.
 */
#include <gtest/gtest.h>

#include <morvane/engine/route/rewrite.hpp>

using namespace morvane;
using namespace morvane::engine::route;

namespace {

schema::Request http_request(std::string url) {
    schema::Request request;
    request.url = std::move(url);
    return request;
}

// The grpc part is optional and must be emplaced before its fields are set. Service and method
// together act as the path /service/method when routes are matched.
schema::Request grpc_request(std::string service, std::string method) {
    schema::Request request;
    request.protocol = schema::Protocol::Grpc;
    request.url = "grpc://old:50051";
    request.grpc.emplace();
    request.grpc->service = std::move(service);
    request.grpc->method = std::move(method);
    return request;
}

schema::RouteMatcher matcher(schema::RouteMatcherKind kind, std::string config,
                             std::vector<schema::RouteOverride> overrides = {}) {
    return {"m", kind, std::move(config), std::move(overrides), std::nullopt};
}

// The gateway path /users stands for /api on the service, so /api/list must come back as
// /users/list.
const char* kong = "services:\n- name: users\n  url: http://users/api\n  routes:\n  - paths: [/users]\n";
// Cluster s has two prefixes, /a and /b, with the same rewrite; the table expects the later one,
// so /svc/x becomes /b/x. Cluster h pairs an exact path with a catch-all whose rewrite is empty:
// /health goes to /status, while /misc stays /misc.
const char* envoy =
    "virtual_hosts:\n- routes:\n  - match: {prefix: /grpc}\n    route: {cluster: g, prefix_rewrite: /}\n"
    "  - match: {prefix: /a}\n    route: {cluster: s, prefix_rewrite: /svc}\n"
    "  - match: {prefix: /b}\n    route: {cluster: s, prefix_rewrite: /svc}\n"
    "  - match: {path: /status}\n    route: {cluster: h, prefix_rewrite: /health}\n"
    "  - match: {prefix: /}\n    route: {cluster: h, prefix_rewrite: ''}\n";
// The first location turns /cart into /shop/cart. The second has a regex rewrite, and the case
// bound to r expects no match for it.
const char* nginx = "location /shop/ { proxy_pass http://store/; }\nlocation /re/ { rewrite ^/x$ /y; proxy_pass http://r; }";

}  // namespace

TEST(Rewrite, TableOfCasesPerGatewayKind) {
    using schema::RouteMatcherKind;
    // Overrides are tried in order, so /same/path takes the earlier /same/{x} and becomes
    // /kept/path, not the later literal entry. A trailing slash in the pattern doesn't matter:
    // /a/b matches "/a/b/". When a name repeats, the last value wins, so /1/2/3 binds a to 3 and b
    // to 2 and gives /3-2. A placeholder in the target that the pattern never bound stays as text.
    const std::vector<schema::RouteOverride> orders = {{"store", "/orders/{id}", "/store/orders/{id}"},
                                                        {"store", "/a/b/", "/ab"},
                                                        {"store", "/same/{x}", "/kept/{x}"},
                                                        {"store", "/same/path", "/to/{x}"},
                                                        {"store", "/{a}/{b}/{a}", "/{a}-{b}"}};
    const struct {
        schema::RouteMatcher matcher;
        RouteBinding binding;
        schema::Request request;
        // The gRPC path /grpc/pkg.Greeter/Hello is split at its last slash, so the gateway prefix
        // ends up in the service name.
        std::string url;  // or, for gRPC, service/method
        std::optional<std::string> note;
    } cases[] = {
        {matcher(RouteMatcherKind::Kong, kong), {"m", {}, " http://gw:8000/ "}, http_request("http://u:1/api/list?x=1"),
         "http://gw:8000/users/list?x=1", {}},
        {matcher(RouteMatcherKind::Kong, kong), {"m", {}, {}}, http_request("http://u:1/api/list?x=1"),
         "http://u:1/users/list?x=1", {}},
        {matcher(RouteMatcherKind::Kong, kong), {"m", {}, "http://gw"}, http_request("http://u:1/other"), "http://u:1/other",
         "no gateway route matched '/other'"},
        {matcher(RouteMatcherKind::Kong, kong), {"m", {}, "http://gw"}, http_request("http://u:1/apix"), "http://u:1/apix",
         "no gateway route matched '/apix'"},
        {matcher(RouteMatcherKind::Kong, kong), {"m", "other", "http://gw"}, http_request("http://u/api/x"), "http://u/api/x",
         "no gateway route matched '/api/x'"},
        {matcher(RouteMatcherKind::Envoy, envoy), {"m", "g", "http://gw/"}, grpc_request("pkg.Greeter", "Hello"),
         "grpc/pkg.Greeter/Hello@http://gw/", {}},
        {matcher(RouteMatcherKind::Envoy, envoy), {"m", "s", {}}, http_request("http://u/svc/x"), "http://u/b/x", {}},
        {matcher(RouteMatcherKind::Envoy, envoy), {"m", "h", {}}, http_request("http://u/health"), "http://u/status", {}},
        {matcher(RouteMatcherKind::Envoy, envoy), {"m", "h", {}}, http_request("http://u/health/x"), "http://u/status/x", {}},
        {matcher(RouteMatcherKind::Envoy, envoy), {"m", "h", {}}, http_request("http://u/misc"), "http://u/misc", {}},
        {matcher(RouteMatcherKind::Nginx, nginx), {"m", {}, "http://gw"}, http_request("http://u/cart"),
         "http://gw/shop/cart", {}},
        {matcher(RouteMatcherKind::Nginx, nginx), {"m", "r", "http://gw"}, http_request("http://u/re/y"), "http://u/re/y",
         "no gateway route matched '/re/y'"},
        {matcher(RouteMatcherKind::Nginx, nginx, orders), {"m", {}, "http://gw"}, http_request("http://u/orders/42?v"),
         "http://gw/store/orders/42?v", {}},
        {matcher(RouteMatcherKind::Nginx, nginx, orders), {"m", {}, "http://gw"}, http_request("http://u/a/b"), "http://gw/ab",
         {}},
        {matcher(RouteMatcherKind::Nginx, nginx, orders), {"m", {}, "http://gw"}, http_request("http://u/same/path"),
         "http://gw/kept/path", {}},
        {matcher(RouteMatcherKind::Nginx, nginx, orders), {"m", {}, "http://gw"}, http_request("http://u/1/2/3"),
         "http://gw/3-2", {}},
        {matcher(RouteMatcherKind::Nginx, nginx, {{"store", "/same/path", "/to/{x}"}}), {"m", {}, "http://gw"},
         http_request("http://u/same/path"), "http://gw/to/{x}", {}},
        {matcher(RouteMatcherKind::Nginx, nginx, orders), {"m", "other", "http://gw"}, http_request("http://u/orders/42"),
         "http://u/orders/42", "no gateway route matched '/orders/42'"},
        {matcher(RouteMatcherKind::Kong, "routes: 7", orders), {"m", {}, "http://gw"}, http_request("http://u/orders/42"),
         "http://u/orders/42", "route matcher failed: kong: no services/routes found in config"},
    };
    for (const auto& c : cases) {
        const RewriteOutcome outcome = rewrite(c.request, c.matcher, c.binding);
        // Folds the three gRPC fields into one string, so that a single column can hold the
        // expected result for both protocols.
        const std::string got = outcome.request.grpc ? fmt::format("{}/{}@{}", outcome.request.grpc->service,
                                                                   outcome.request.grpc->method, outcome.request.url)
                                                     : outcome.request.url;
        EXPECT_EQ(got, c.url) << c.request.url;
        EXPECT_EQ(outcome.note, c.note) << c.request.url;
        EXPECT_EQ(outcome.matched, !c.note) << c.request.url;
        // A miss must leave the whole request as it was, headers and body included, not just its
        // URL.
        if (c.note) {
            EXPECT_EQ(outcome.request, c.request);
        }
    }
}

TEST(Rewrite, GrpcKeepsServiceWhenThePathHasNoMethodPart) {
    // The override maps /pkg.S/M to /single, which has no slash between a service and a method.
    // The route still counts as matched, but both names stay as they were, and with no origin in
    // the binding so does the URL.
    const auto m = matcher(schema::RouteMatcherKind::Nginx, "location / { proxy_pass http://up; }",
                           {{"up", "/pkg.S/M", "/single"}});
    const RewriteOutcome outcome = rewrite(grpc_request("pkg.S", "M"), m, {"m", {}, {}});
    EXPECT_TRUE(outcome.matched);
    EXPECT_EQ(outcome.request.grpc->service, "pkg.S");
    EXPECT_EQ(outcome.request.grpc->method, "M");
    EXPECT_EQ(outcome.request.url, "grpc://old:50051");
}

TEST(Preview, OneOutcomePerRequestInOrder) {
    // The middle request misses without disturbing its neighbours. The last equals the prefix
    // exactly, so it becomes /users with no slash added.
    const auto outcomes = preview_routes(matcher(schema::RouteMatcherKind::Kong, kong), {"m", {}, "http://gw"},
                                         {http_request("http://u/api/a"), http_request("http://u/none"), http_request("http://u/api")});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].request.url, "http://gw/users/a");
    EXPECT_FALSE(outcomes[1].matched);
    EXPECT_EQ(outcomes[2].request.url, "http://gw/users");
}
