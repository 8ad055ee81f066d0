#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

// Long strings of answers that the page fetches from the page scheme instead of receiving them
// in the answer's JS value, which the hand-over would copy several times over in this process.
// Each is served once, under a random name; the oldest go first beyond the bounds, so parts no
// page came for (a window closed or reloaded meanwhile) do not pile up. Used on the GTK main
// thread only.
class HeldParts {
public:
    static constexpr std::string_view path_prefix = "/_held/";
    static constexpr std::size_t max_parts = 16;
    static constexpr std::size_t max_total_bytes = 512 * 1024 * 1024;

    // Answers the path the page fetches the bytes from; empty when no name could be made.
    std::string hold(std::string bytes);
    // The bytes held under the path, now no longer held.
    std::optional<std::string> take(std::string_view path);
    std::size_t total_bytes() const { return total_bytes_; }

private:
    struct Held {
        std::string path;
        std::string bytes;
    };
    std::deque<Held> held_;
    std::size_t total_bytes_ = 0;
};

}  // namespace morvane::desktop
