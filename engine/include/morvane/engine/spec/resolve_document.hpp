#pragma once

#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::engine::spec {

// One endpoint per operation with a ready-to-send request, plus tags and servers. External
// references must already be inlined; only "#/..." references are followed. Fails only when
// `paths` is not an object.
EngineResult<ResolvedSpec> resolve_spec_document(const schema::Json& document);

}  // namespace morvane::engine::spec
