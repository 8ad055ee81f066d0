#pragma once

#include <string>
#include <string_view>

#include <morvane/schema/text_map.hpp>

namespace morvane::engine::chain {

// A transform node's operation on its input; an unknown operation or a bad input gives the
// input unchanged or the empty text, never an error.
std::string transform(std::string_view op, std::string_view input, const schema::TextMap& config);

}  // namespace morvane::engine::chain
