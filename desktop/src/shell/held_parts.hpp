#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

// Long strings of answers that the page fetches from the page scheme instead of receiving them
// in the answer's JS value, which the hand-over would copy several times over in this process.
// Each is held under a random name and served once, in pieces the page asks for in turn by their
// offset (PATH/OFFSET), the next while it reads the last: the web view reads a response as fast as
// it can and queues it for the page, so a whole part served at once sat in that queue beside it.
// The pages of what was served are given back at once. The oldest parts go first beyond the
// bounds, so parts no page came for (a window closed or reloaded meanwhile) do not pile up.
// Used on the GTK main thread only.
class HeldParts {
public:
    static constexpr std::string_view path_prefix = "/_held/";
    static constexpr std::size_t max_parts = 16;
    static constexpr std::size_t max_total_bytes = 512 * 1024 * 1024;
    static constexpr std::size_t piece_bytes = 4 * 1024 * 1024;

    struct Piece {
        std::string bytes;
        // Bytes held after this piece; at 0 the part is no longer held.
        std::size_t rest = 0;
    };

    // Answers the path the page fetches the bytes from; empty when no name could be made.
    std::string hold(std::string bytes);
    // The piece at OFFSET of `asked` (PATH/OFFSET), which must be where the last piece ended.
    std::optional<Piece> next_piece(std::string_view asked);
    // Bytes held and not yet served.
    std::size_t total_bytes() const { return total_bytes_; }

private:
    struct Held {
        std::string path;
        std::string bytes;
        std::size_t served = 0;
        // Where the pages already given back end.
        std::uintptr_t released = 0;
    };
    std::deque<Held> held_;
    std::size_t total_bytes_ = 0;
};

}  // namespace morvane::desktop
