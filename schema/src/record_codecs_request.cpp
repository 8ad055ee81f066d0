// The readers and writers of a request and the blocks it holds, compiled once.
#include "morvane/schema/request.hpp"
#include "morvane/schema/assertion.hpp"
#include "morvane/schema/auth_ref.hpp"
#include "morvane/schema/body.hpp"
#include "morvane/schema/body_part.hpp"
#include "morvane/schema/graphql_call.hpp"
#include "morvane/schema/grpc_call.hpp"
#include "morvane/schema/grpc_settings.hpp"
#include "morvane/schema/langgraph_call.hpp"
#include "morvane/schema/mcp_call.hpp"
#include "morvane/schema/request_scripts.hpp"
#include "morvane/schema/route_matcher_ref.hpp"
#include "morvane/schema/send_settings.hpp"
#include "morvane/schema/tls_settings.hpp"
#include "morvane/schema/proxy_settings.hpp"

namespace morvane::schema::detail {

// Instantiating one codec does not explicitly instantiate those of the records it holds: the line
// for Request leaves Body to be asked for by name. A type whose codec a header declares extern but
// no source instantiates compiles, then fails at link time.
template struct RecordCodec<Request>;
template struct RecordCodec<Assertion>;
template struct RecordCodec<AuthRef>;
template struct RecordCodec<Body>;
template struct RecordCodec<BodyPart>;
template struct RecordCodec<GraphqlCall>;
template struct RecordCodec<GrpcCall>;
template struct RecordCodec<GrpcSettings>;
template struct RecordCodec<LangGraphFieldSpec>;
template struct RecordCodec<LangGraphCall>;
template struct RecordCodec<McpCall>;
template struct RecordCodec<RequestScripts>;
template struct RecordCodec<RouteMatcherRef>;
template struct RecordCodec<SendSettings>;
template struct RecordCodec<TlsSettings>;
template struct RecordCodec<ProxyAuth>;
// An explicit specialization must be declared before anything instantiates it, so one written for
// a type in this list belongs in a header, ahead of these lines.
template struct RecordCodec<ProxySettings>;

}  // namespace morvane::schema::detail
