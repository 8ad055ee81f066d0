#pragma once

#include <string>
#include <string_view>

#include <morvane/schema/node_settings.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::chain {

// The text with the run's variables and dynamic values filled in; unknown names stay.
std::string resolve(std::string_view text, const schema::TextMap& variables);

// One comparison at most: numbers compare as numbers, everything else as text; without an
// operator the text is a truth value.
bool eval_condition(std::string_view text);

bool rule_matches(const schema::BranchRule& rule, const schema::TextMap& variables);

}  // namespace morvane::engine::chain
