#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine::import {

// Pasted text holding one or more curl command lines as HTTP requests, one for each command
// that names a URL, in command order. Nothing is read from disk: `@file` values stay paths.
EngineResult<std::vector<schema::Request>> parse_curl(std::string_view text);

// The text split into words as a POSIX shell quotes them, with no expansion of any kind.
std::vector<std::string> curl_words(std::string_view text);

}  // namespace morvane::engine::import
