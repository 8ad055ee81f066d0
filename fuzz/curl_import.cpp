// The reader of pasted curl command lines.
#include <morvane/engine/import/curl.hpp>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)morvane::engine::import::parse_curl(morvane::fuzz::text_of(data, size));
    return 0;
}
