#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/responder.hpp"

namespace morvane::desktop {

// Strings of a result at least this long travel beside its JSON text as raw bytes: escaping them
// into the text and parsing them back out again costs more than the hand-over itself.
inline constexpr std::size_t min_part_bytes = 32 * 1024;

// One answer as the page receives it. `text` is {"ok": RESULT} or {"err": ERROR}; when the
// result had long strings, each is null in the text, its path within RESULT is listed under
// "parts" (beside "ok"), and its bytes are in `parts`, in that order.
struct WireReply {
    std::string text;
    std::vector<std::string> parts;
};

// Only valid UTF-8 is lifted out: other text stays in the JSON, where its faults are replaced
// as in every other answer.
WireReply wire_reply(Reply answer);

}  // namespace morvane::desktop
