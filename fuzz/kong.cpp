// The Kong gateway configuration reader.
#include <morvane/engine/route/gateway.hpp>

#include "readers.hpp"

namespace morvane::fuzz::kong_target {

MORVANE_FUZZ_TARGET(kong) {
    (void)morvane::engine::route::parse_kong(morvane::fuzz::text_of(data, size));
    return 0;
}

}  // namespace morvane::fuzz::kong_target
