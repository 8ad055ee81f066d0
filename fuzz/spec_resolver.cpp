// API descriptions: read as JSON or YAML and resolved into endpoints, fields and examples.
#include <morvane/engine/spec/document_text.hpp>
#include <morvane/engine/spec/resolve_document.hpp>

#include "readers.hpp"

namespace morvane::fuzz::spec_resolver_target {

using namespace morvane::engine::spec;

MORVANE_FUZZ_TARGET(spec_resolver) {
    auto document = parse_spec_text(morvane::fuzz::text_of(data, size));
    if (!document) return 0;
    auto spec = resolve_spec_document(*document);
    if (spec) (void)to_json_text(*spec);
    return 0;
}

}  // namespace morvane::fuzz::spec_resolver_target
