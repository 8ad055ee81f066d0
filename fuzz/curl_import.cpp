// The reader of pasted curl command lines.
#include <morvane/engine/import/curl.hpp>

#include "readers.hpp"

namespace morvane::fuzz::curl_import_target {

MORVANE_FUZZ_TARGET(curl_import) {
    (void)morvane::engine::import::parse_curl(morvane::fuzz::text_of(data, size));
    return 0;
}

}  // namespace morvane::fuzz::curl_import_target
