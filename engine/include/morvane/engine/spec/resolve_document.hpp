#pragma once

#include <memory>

#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::engine::spec {

// One endpoint per operation with a ready-to-send request, plus tags and servers. External
// references must already be inlined; only "#/..." references are followed. Fails only when
// `paths` is not an object.
EngineResult<ResolvedSpec> resolve_spec_document(const schema::Json& document);
// The same, with each request body's schema kept beside its fields for checks (`BodyDoc::schema`):
// the spec shares the document.
EngineResult<ResolvedSpec> resolve_spec_document(std::shared_ptr<const schema::Json> document);

// Whether the document may leave out `paths`: from OpenAPI 3.1 one holding only components or
// webhooks is a whole description.
bool paths_optional(const schema::Json& document);

}  // namespace morvane::engine::spec
