#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::engine::import::detail {

// The URLs curl makes of one URL with `{a,b}` sets and `[1-3]` ranges, in the order it sends
// them; or why curl refuses it (the note says it without the URL, which may hold a password).
struct Globbed {
    std::vector<std::string> urls;
    std::optional<std::string> refusal;
};
Globbed expand_globs(std::string_view url);

}  // namespace morvane::engine::import::detail
