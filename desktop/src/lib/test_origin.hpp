#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

// A test's stand-in origin from the environment variable `name`: only a plain
// {scheme}://127.0.0.1:PORT is taken, so nothing but a loopback peer can replace a built-in service.
inline std::optional<std::string> loopback_test_origin(const char* name, std::string_view prefix = "http://127.0.0.1:") {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    const std::string_view text = value;
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 5) return std::nullopt;
    for (char c : text.substr(prefix.size()))
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(text);
}

}  // namespace morvane::desktop
