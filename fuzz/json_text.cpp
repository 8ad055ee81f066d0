// The capped reader of JSON from outside the process, with what callers do with its value.
#include <morvane/schema/json_text.hpp>

#include "readers.hpp"

using namespace morvane::schema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    std::size_t keys = 0;
    auto value = parse_json_text(text, "input", [&](const std::string&) { ++keys; });
    if (parse_json_or_discarded(text).is_discarded() == static_cast<bool>(value)) __builtin_trap();
    if (!value) return 0;
    // Copy and dump recurse; a value the reader gives must survive both.
    const Json copy = *value;
    (void)copy.dump(-1, ' ', false, Json::error_handler_t::replace);
    return 0;
}
