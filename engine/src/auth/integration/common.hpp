#pragma once

#include <string>

#include <morvane/engine/engine_error.hpp>

namespace morvane::engine::auth::integration {

inline EngineError auth_error(std::string message) { return EngineError(EngineError::Auth{std::move(message)}); }

inline std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

inline bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace morvane::engine::auth::integration
