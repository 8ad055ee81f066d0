// Text a peer sends back, read through every decoder at every level: the first line holds the
// sent values (tab apart), the rest is the text. Every value found must leave the text.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <morvane/engine/redactor.hpp>

#include "readers.hpp"

namespace morvane::fuzz::redactor_target {

MORVANE_FUZZ_TARGET(redactor) {
    const std::string_view input = morvane::fuzz::text_of(data, size);
    const std::size_t line = input.find('\n');
    const std::string_view head = input.substr(0, line == std::string_view::npos ? 0 : line);
    const std::string_view text = line == std::string_view::npos ? input : input.substr(line + 1);
    std::vector<std::string> values;
    for (std::size_t at = 0; at <= head.size();) {
        const std::size_t end = std::min(head.find('\t', at), head.size());
        if (end > at) values.emplace_back(head.substr(at, end - at));
        at = end + 1;
    }
    const std::string out = morvane::engine::without_sent_values(text, values);
    // A value of ASCII as written is never left (short ones are hidden only as words), and what
    // replaces one cannot make another: the hidden mark is not ASCII.
    for (const std::string& value : values) {
        const bool plain = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (plain && value.size() >= morvane::engine::encoded_min_value && out.find(value) != std::string::npos) std::abort();
    }
    return 0;
}

}  // namespace morvane::fuzz::redactor_target
