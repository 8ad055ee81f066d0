// The HTTP Archive reader.
#include <morvane/engine/import/har.hpp>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)morvane::engine::import::parse_har(morvane::fuzz::text_of(data, size));
    return 0;
}
