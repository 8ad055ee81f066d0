// API descriptions: read as JSON or YAML and resolved into endpoints, fields and examples.
#include <morvane/engine/spec/document_text.hpp>
#include <morvane/engine/spec/resolve_document.hpp>

#include "readers.hpp"

using namespace morvane::engine::spec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = parse_spec_text(morvane::fuzz::text_of(data, size));
    if (!document) return 0;
    auto spec = resolve_spec_document(*document);
    if (spec) (void)to_json_text(*spec);
    return 0;
}
