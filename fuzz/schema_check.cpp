// A schema and a value, both from outside (a provider's description, a client's body): the
// value checked against the schema as the mock checks request bodies.
#include <memory>

#include <morvane/engine/spec/schema_check.hpp>
#include <morvane/schema/json_text.hpp>

#include "readers.hpp"

namespace morvane::fuzz::schema_check_target {

using namespace morvane::engine::spec;

// The input is a JSON object: its member "value" is checked against the rest of it, whose
// references point into the object itself.
MORVANE_FUZZ_TARGET(schema_check) {
    auto parsed = morvane::schema::parse_json_text(morvane::fuzz::text_of(data, size), "input");
    if (!parsed || !parsed->is_object()) return 0;
    const morvane::schema::Json value = parsed->contains("value") ? parsed->at("value") : morvane::schema::Json();
    auto document = std::make_shared<const morvane::schema::Json>(std::move(*parsed));
    for (ExampleFor side : {ExampleFor::Request, ExampleFor::Response}) {
        (void)check_against_schema(SchemaRef{document, document.get(), 0}, value, side);
    }
    return 0;
}

}  // namespace morvane::fuzz::schema_check_target
