#include "commands/spec.hpp"

#include "lib/command_table.hpp"
#include "morvane/engine/spec/resolve_document.hpp"

namespace morvane::desktop::commands::spec {

schema::Result<schema::Json> resolve_spec_document(const schema::Json& document) {
    auto spec = engine::spec::resolve_spec_document(document);
    if (!spec) return spec.error().to_error();
    return engine::spec::to_json(*spec);
}

void register_commands(CommandTable& table) {
    table.sync("resolve_spec_document", resolve_spec_document, key<schema::Json>("document"));
}

}  // namespace morvane::desktop::commands::spec
