// The Envoy gateway configuration reader.
#include <morvane/engine/route/gateway.hpp>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)morvane::engine::route::parse_envoy(morvane::fuzz::text_of(data, size));
    return 0;
}
