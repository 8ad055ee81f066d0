#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/engine_error.hpp>
#include <morvane/schema/request.hpp>

namespace morvane::engine::import {

// An HTTP Archive's entries as requests: one per method and URL shape, numeric and UUID path
// segments standing as {{id}}, in the order of each shape's first entry. What the requests do
// not carry goes to `notes`, each behind its request's name.
EngineResult<std::vector<schema::Request>> parse_har(std::string_view text, std::vector<std::string>* notes = nullptr);

}  // namespace morvane::engine::import
