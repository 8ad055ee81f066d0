// The readers and writers of the collection document and its top-level entries, compiled once.
#include "morvane/schema/collection.hpp"
#include "morvane/schema/environment.hpp"
#include "morvane/schema/pipeline.hpp"
#include "morvane/schema/spec_source.hpp"
#include "morvane/schema/route_matcher.hpp"
#include "morvane/schema/route_override.hpp"
#include "morvane/schema/request_defaults.hpp"
#include "morvane/schema/declared_response.hpp"

namespace morvane::schema::detail {

// The template is named without qualification, which the language accepts in the namespace that
// declares it but not from an outer one, so these lines stay inside detail. The record types are
// found by looking outward from there; a new line needs the header declaring its type.
template struct RecordCodec<Collection>;
template struct RecordCodec<Environment>;
template struct RecordCodec<PipelineStep>;
template struct RecordCodec<Pipeline>;
template struct RecordCodec<SpecSource>;
template struct RecordCodec<RouteMatcher>;
template struct RecordCodec<RouteOverride>;
template struct RecordCodec<RequestDefaults>;
template struct RecordCodec<DeclaredField>;
template struct RecordCodec<DeclaredResponse>;

}  // namespace morvane::schema::detail
