/*
 * Wraps a message, moved in, as an EngineError of the Auth kind.
 */
#pragma once

#include <string>
#include <utility>

#include <morvane/engine/engine_error.hpp>

namespace morvane::engine::auth {

inline EngineError auth_error(std::string message) { return EngineError(EngineError::Auth{std::move(message)}); }

}  // namespace morvane::engine::auth
