#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lib/responder.hpp"

namespace morvane::desktop {

// Strings of a result at least this long travel beside its JSON text as raw bytes: escaping them
// into the text and parsing them back out again costs more than the hand-over itself.
inline constexpr std::size_t min_part_bytes = 32 * 1024;
// Parts at least this long are held by the shell for the page to fetch (HeldParts): made into a
// JS value, one is copied some four times over in this process, and copied and hashed whole
// again in each process as the reply crosses, before the page has it, and those copies are
// memory. The fetch costs time instead: the web view reads a scheme's response 8 KB at a time,
// a turn of the GTK loop each, so on a loaded machine 20 MB took 280-480 ms to reach the page
// that way against 145-240 ms in the answer. Held are only parts the page never renders whole
// (over 32 MB it shows the size and the save action), where the copies' memory matters most.
inline constexpr std::size_t min_held_bytes = 32 * 1024 * 1024;

// One answer as the page receives it. `text` is {"ok": RESULT} or {"err": ERROR}; when the
// result had long strings, each is null in the text, its path within RESULT is listed under
// "parts" (beside "ok"), and its bytes are in `parts`, in that order. The indices of the parts
// to be held rather than handed over are listed under "held" and in `held`.
struct WireReply {
    std::string text;
    std::vector<std::string> parts;
    std::vector<std::size_t> held;
};

// Only valid UTF-8 is lifted out: other text stays in the JSON, where its faults are replaced
// as in every other answer. A string at one of the answer's `utf8_paths` was checked by its
// command and is not scanned again. A written result keeps all its strings in the text.
WireReply wire_reply(Reply answer);

}  // namespace morvane::desktop
