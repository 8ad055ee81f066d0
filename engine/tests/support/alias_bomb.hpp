#pragma once

#include <string>
#include <string_view>

namespace morvane::engine::testing {

// About 3 KB of YAML whose aliases stand for ten million nodes, the last level under `key`:
// each alias names a list of a hundred aliases of a list of a thousand scalars.
inline std::string alias_bomb(std::string_view key) {
    std::string text = "a: &a [x";
    for (int i = 1; i < 1000; ++i) text += ", x";
    text += "]\nb: &b [*a";
    for (int i = 1; i < 100; ++i) text += ", *a";
    text += "]\n";
    text += key;
    text += ": [*b";
    for (int i = 1; i < 100; ++i) text += ", *b";
    return text + "]\n";
}

}  // namespace morvane::engine::testing
