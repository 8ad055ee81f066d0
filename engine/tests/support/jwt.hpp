#pragma once

#include <string>
#include <string_view>

#include <morvane/engine/base64.hpp>

namespace morvane::engine::testing {

inline std::string unpadded_url_base64(std::string_view bytes) {
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// An unsigned JWT whose payload is `claims` as given.
inline std::string jwt_with(std::string_view claims) {
    return "eyJhbGciOiJub25lIn0." + unpadded_url_base64(claims) + ".sig";
}

}  // namespace morvane::engine::testing
