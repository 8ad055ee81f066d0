// The capped reader of JSON from outside the process, with what callers do with its value.
#include <morvane/schema/json_text.hpp>

#include "readers.hpp"

namespace morvane::fuzz::json_text_target {

using namespace morvane::schema;

MORVANE_FUZZ_TARGET(json_text) {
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

}  // namespace morvane::fuzz::json_text_target
