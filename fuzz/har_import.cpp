// The HTTP Archive reader.
#include <morvane/engine/import/har.hpp>

#include "readers.hpp"

namespace morvane::fuzz::har_import_target {

MORVANE_FUZZ_TARGET(har_import) {
    (void)morvane::engine::import::parse_har(morvane::fuzz::text_of(data, size));
    return 0;
}

}  // namespace morvane::fuzz::har_import_target
