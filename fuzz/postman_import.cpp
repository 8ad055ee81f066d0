// The Postman collection reader, with its request conversion and script translation.
#include "commands/import_postman.hpp"

#include "readers.hpp"

namespace morvane::fuzz::postman_import_target {

MORVANE_FUZZ_TARGET(postman_import) {
    (void)morvane::desktop::commands::import::import_postman_text(morvane::fuzz::text_of(data, size));
    return 0;
}

}  // namespace morvane::fuzz::postman_import_target
