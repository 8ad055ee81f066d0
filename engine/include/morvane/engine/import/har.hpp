#pragma once

#include <string_view>
#include <vector>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine::import {

// An HTTP Archive's entries as requests: one per method and URL shape, numeric and UUID path
// segments standing as {{id}}, in the order of each shape's first entry.
EngineResult<std::vector<schema::Request>> parse_har(std::string_view text);

}  // namespace morvane::engine::import
