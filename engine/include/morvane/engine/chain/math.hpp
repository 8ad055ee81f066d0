#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::engine::chain {

// Numbers, + - * / %, unary minus and parentheses; nothing for anything else.
std::optional<double> eval_number(std::string_view expression);

std::string format_number(double value);

}  // namespace morvane::engine::chain
