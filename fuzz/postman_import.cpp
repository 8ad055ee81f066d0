// The Postman collection reader, with its request conversion and script translation.
#include "commands/import_postman.hpp"

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)morvane::desktop::commands::import::import_postman_text(morvane::fuzz::text_of(data, size));
    return 0;
}
