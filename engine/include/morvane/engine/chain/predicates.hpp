#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <morvane/schema/assertion.hpp>

namespace morvane::engine::chain {

// A number as assertions read it: trimmed, an optional sign, then inf, infinity, nan (any
// case) or decimal digits with an optional point and exponent. Never the process locale.
std::optional<double> parse_number(std::string_view text);

// Whole numbers below 10^15 as integers, otherwise the shortest exact decimal, never with an
// exponent; "NaN", "inf", "-inf".
std::string trim_num(double value);

// "1..10" or "1,10", bounds ordered.
std::optional<std::pair<double, double>> parse_range(std::string_view text);

// A JSON array's items, or the comma-separated pieces, trimmed.
std::vector<std::string> parse_list(std::string_view text);

// A user's text between double quotes with quotes, backslashes and control characters escaped.
std::string quoted_form(std::string_view text);

struct NumPredicate {
    enum class Kind { Eq, Ne, Gt, Gte, Lt, Lte, Range };
    Kind kind = Kind::Eq;
    double value = 0;
    double high = 0;  // only for Range, whose low bound is `value`

    static std::optional<NumPredicate> parse(std::string_view text);
    bool holds(std::size_t count) const;
    std::string describe() const;
};

std::string source_label(const schema::Assertion& assertion);

// Why a numeric operator could not read its actual value.
std::string not_a_number(const schema::Assertion& assertion, const std::optional<std::string>& actual);

}  // namespace morvane::engine::chain
