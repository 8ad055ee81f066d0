// The Envoy gateway configuration reader.
#include <morvane/engine/route/gateway.hpp>

#include "readers.hpp"

namespace morvane::fuzz::envoy_target {

MORVANE_FUZZ_TARGET(envoy) {
    (void)morvane::engine::route::parse_envoy(morvane::fuzz::text_of(data, size));
    return 0;
}

}  // namespace morvane::fuzz::envoy_target
