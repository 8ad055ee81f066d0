#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::engine::transport {

// Most response heads hold fewer lines than this: readers take room for them at once instead of
// growing it line by line.
inline constexpr std::size_t usual_head_lines = 16;

// Adds one header line of a response head, its line end cut, to `lines` ("name: value" as
// received). A line that starts with a space or a tab continues the header before it (the
// obsolete line folding of RFC 9112 §5.2): it joins that header's value, the fold read as one
// space, and never reads as a header of its own. One with no header before it is dropped.
void add_head_line(std::vector<std::string>& lines, std::string_view line);

}  // namespace morvane::engine::transport
