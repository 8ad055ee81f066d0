/*
 * Builds a sample collection and a sample chain whose nested records are filled with placeholders
 * such as the text "x", the number 1 or a list of one element. Small builders make the shared
 * records, and the request, collection and chain builders combine them, so a change to a small one
 * shows up wherever that record is nested. Many records are built by position, so their values
 * must follow the order in which the fields are declared. The results show shape rather than
 * sensible use: settings for different protocols or kinds stand side by side.
 */
#include "morvane/schema/exemplars.hpp"

namespace morvane::schema {

namespace {
// May be initialized at run time, so a static initializer in another source file must not call the
// builders that use it.
const std::string x = "x";
}

// Key and value differ, unlike the other texts here, so the two can be told apart in output.
TextMap one_entry_map() { return {{"k", "v"}}; }

Body exemplar_body() {
    // All the texts are equal, so swapping two text fields in BodyPart would go unnoticed here.
    BodyPart part{x, BodyPartKind::Text, x, x, x, x};
    return Body{x, x, BodyKind::Text, {part}, x, true};
}

AuthInject exemplar_auth_inject() { return AuthInject{InjectTarget::Header, x, x}; }

AuthRef exemplar_auth_ref() {
    // Carries both an injection rule and an inline scheme, whose last value is a list holding one
    // text.
    return AuthRef{x, x, x, exemplar_auth_inject(), InlineAuth{InlineAuthScheme::Bearer, InjectTarget::Header, x, x, x, {x}}};
}

Assertion exemplar_assertion() { return Assertion{AssertSource::Body, x, AssertOp::Eq, x}; }

Extraction exemplar_extraction() { return Extraction{x, ExtractSource::Body, x}; }

GrpcCall exemplar_grpc_call() { return GrpcCall{GrpcDescriptorSource::Proto, x, x, x, x, x, {x}}; }

GraphqlCall exemplar_graphql_call() { return GraphqlCall{x, x, x}; }

RouteMatcherRef exemplar_route_matcher_ref() { return RouteMatcherRef{x, x, x}; }

SendSettings exemplar_send_settings() {
    // The nested proxy, TLS and gRPC records are filled too; a field inserted ahead of them in
    // SendSettings shifts the values that follow.
    return SendSettings{
        1, true, true, 1, 1, HttpVersion::Auto,
        ProxySettings{x, x, ProxyAuth{x, x}},
        TlsSettings{x, x, x, true},
        GrpcSettings{1, 1, GrpcCompression::Gzip, GrpcCompression::Gzip},
    };
}

RequestScripts exemplar_request_scripts() { return RequestScripts{x, x, {exemplar_extraction()}}; }

Request exemplar_request() {
    // Filled by field name, so a field added to Request compiles without a change here and keeps
    // its default until it is assigned.
    Request r;
    r.name = x;
    r.protocol = Protocol::Http;
    r.method = HttpMethod::Get;
    r.url = x;
    r.query = one_entry_map();
    r.headers = one_entry_map();
    r.body = exemplar_body();
    r.auth = exemplar_auth_ref();
    // The gRPC, GraphQL, LangGraph and MCP calls are all set although the protocol is Http.
    r.grpc = exemplar_grpc_call();
    r.graphql = exemplar_graphql_call();
    r.langgraph = LangGraphCall{x, StreamMode::Stream, x, {LangGraphFieldSpec{x, x}}};
    r.mcp = McpCall{x, x};
    r.prerunChain = x;
    r.routeMatcher = exemplar_route_matcher_ref();
    r.useCookieJar = false;
    r.tests = std::vector<Assertion>{exemplar_assertion()};
    r.settings = exemplar_send_settings();
    r.scripts = exemplar_request_scripts();
    return r;
}

namespace {

AuthProvider exemplar_auth_provider() {
    OAuthConfig oauth;
    oauth.grant = OAuthGrant::AuthorizationCode;
    // The chained assignments give every field on the line the same text.
    oauth.issuer = oauth.authorizationUrl = oauth.tokenUrl = oauth.deviceAuthorizationUrl = x;
    oauth.userinfoUrl = oauth.sendersUrl = x;
    oauth.clientId = x;
    oauth.clientSecretRef = oauth.refreshTokenRef = oauth.audience = oauth.redirectPath = oauth.tokenField = x;
    oauth.scopes = {x};
    oauth.redirectPort = 1;
    oauth.pkce = true;
    oauth.clientAuth = OAuthClientAuth::Basic;
    oauth.extraParams = one_entry_map();

    AuthProvider p;
    p.name = x;
    // The kind is Script, yet the request, OAuth and AWS settings below are filled as well.
    p.kind = AuthProviderKind::Script;
    p.script = x;
    p.integration = AuthIntegration::Keycloak;
    // The nesting ends here: the request holds a reference to authentication, not another
    // provider.
    p.request = exemplar_request();
    p.extract = exemplar_extraction();
    p.oauth = oauth;
    p.aws = AwsSigV4Config{x, x, x, x, x, x};
    p.config = one_entry_map();
    p.secretRefs = {x};
    p.senders = {AuthSender{x, x, x, x, one_entry_map()}};
    p.inject = exemplar_auth_inject();
    return p;
}

}  // namespace

Collection exemplar_collection() {
    Collection c;
    // A plain number that does not follow current_collection_version; saving refuses it if it is
    // above that version, and loading an older one adds a migration warning.
    c.formatVersion = 2;
    c.name = x;
    c.requests = {exemplar_request()};
    c.environments = {Environment{x, one_entry_map()}};
    c.pipelines = {Pipeline{x, {PipelineStep{x, {exemplar_extraction()}}}}};
    c.specSources = {SpecSource{x, x, SpecSourceKind::Openapi, 1, exemplar_route_matcher_ref()}};
    c.authProviders = {exemplar_auth_provider()};
    c.routeMatchers = {RouteMatcher{x, RouteMatcherKind::Kong, x, {RouteOverride{x, x, x}}, true}};
    // The first three maps are equal, so their order in RequestDefaults cannot be checked from the
    // result.
    c.defaults = RequestDefaults{one_entry_map(),          one_entry_map(),    one_entry_map(), exemplar_auth_ref(),
                                 exemplar_send_settings(), exemplar_request_scripts()};
    return c;
}

// One node carries the data of several node kinds at once, whatever its type says, and the chain
// holds just that node and one edge.
Chain exemplar_chain() {
    ChainNode node;
    node.id = x;
    node.type = ChainNodeKind::Request;
    node.position = NodePosition{0, 0};
    node.request = ChainRequestRef{x, x, exemplar_request()};
    node.extract = {exemplar_extraction()};
    node.utility = UtilityNode{UtilityFn::Uuid, x, one_entry_map()};
    node.rules = {BranchRule{x, x, x}};
    node.config = one_entry_map();
    node.script = x;
    node.assertions = {exemplar_assertion()};
    node.fields = {SetField{x, x}};
    // Both flags off, since the writer leaves out a flag that is on.
    node.ports = NodePorts{false, false, {PortMapping{x, x}}, {PortMapping{x, x}}, 1, 1};
    node.onError = NodeErrorPolicy::Abort;
    node.region = ChainRegion::Main;

    Chain c;
    // Like the collection's number, this has to be kept in step with current_chain_version by
    // hand.
    c.formatVersion = 3;
    c.name = x;
    c.nodes = {node};
    c.edges = {ChainEdge{x, x, x, x}};
    c.settings = ChainSettings{1, NodeErrorPolicy::Abort, 1};
    return c;
}

}  // namespace morvane::schema
