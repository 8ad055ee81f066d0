// The nginx gateway configuration reader.
#include <morvane/engine/route/gateway.hpp>

#include "readers.hpp"

namespace morvane::fuzz::nginx_target {

MORVANE_FUZZ_TARGET(nginx) {
    (void)morvane::engine::route::parse_nginx(morvane::fuzz::text_of(data, size));
    return 0;
}

}  // namespace morvane::fuzz::nginx_target
