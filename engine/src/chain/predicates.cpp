/*
 * Reads the short text forms that chain checks are written in, and turns values back into text for
 * messages. parse_number is the base: parse_range and NumPredicate::parse both hand their pieces
 * to it, so spaces, signs and infinities are read alike in numbers, ranges and comparisons.
 * Numeric text that cannot be read gives an empty optional, which leaves the wording of the error
 * to the caller. parse_list stands apart and accepts either a JSON array or comma-separated text.
 * Nothing is kept between calls, so they may come in any order.
 */
#include "morvane/engine/chain/predicates.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "morvane/engine/chain/math.hpp"
#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/path/select.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/json_text.hpp"

#include <morvane/engine/text.hpp>

namespace morvane::engine::chain {

namespace {

// Folds only ASCII letters, and only in text, so word has to be given in lower case: "INF" matches
// "inf", but a word written as "Inf" could match nothing.
bool equals_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != word[i]) return false;
    }
    return true;
}

// Digits with an optional point (a digit on at least one side), then an optional exponent.
bool is_decimal(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
    }
    // The counter covers both sides of the point, so "5." and ".5" pass while a lone "." stops
    // here.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent = i;
        while (i < text.size() && is_ascii_digit(text[i])) ++i;
        // An exponent marker needs a digit after it, which refuses "1e" and "1e+".
        if (i == exponent) return false;
    }
    return i == text.size();
}

// Unprintable here means the control ranges below 0x20 and from 0x7F to 0x9F; other code points
// pass, even ones that show nothing, such as a zero-width space.
bool is_printable(char32_t c) { return !(c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)); }

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    text = path::trim_unicode(text);
    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading plus. Only
    // one is removed, and is_decimal allows none, so "+-5" has no value.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double value = 0;
    if (equals_word(text, "inf") || equals_word(text, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (equals_word(text, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal(text)) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Out of range still reads: the nearest double is an infinity or zero.
        if (ec == std::errc::result_out_of_range) {
            const std::size_t e = text.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
            value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // Applied last so that it covers the words as well: "-inf" gives negative infinity.
    return negative ? -value : value;
}

std::string trim_num(double value) { return format_number(value); }

std::optional<std::pair<double, double>> parse_range(std::string_view text) {
    // The comma is tried only when there is no "..", and the text is cut at the first separator
    // found. Both "1..5" and "1, 5" give 1 to 5, as parse_number trims each side.
    std::size_t split = text.find("..");
    std::size_t width = 2;
    if (split == std::string_view::npos) {
        split = text.find(',');
        width = 1;
    }
    if (split == std::string_view::npos) return std::nullopt;
    const auto first = parse_number(text.substr(0, split));
    const auto second = parse_number(text.substr(split + width));
    if (!first || !second) return std::nullopt;
    // Ends written backwards are swapped, so "10..2" becomes 2 to 10 and the lower end always
    // comes first for holds. A NaN end fails this comparison and takes the swapped return; no
    // count lies in such a range.
    if (*second >= *first) return std::pair{*first, *second};
    return std::pair{*second, *first};
}

std::vector<std::string> parse_list(std::string_view text) {
    std::vector<std::string> items;
    // Nesting is checked on the raw text, so input beyond the limit never reaches the parser. The
    // discarded value is not an array, which sends that text to the comma split below.
    const schema::Json json = path::nests_deeper_than(text, path::max_json_nesting)
                                  ? schema::Json(schema::Json::value_t::discarded)
                                  : schema::parse_json_or_discarded(text);
    if (json.is_array()) {
        for (const schema::Json& item : json) {
            // Strings are added without their quotes and other items as compact JSON: ["a", 1,
            // [2]] gives a, 1 and [2]. The replace handler keeps dump from throwing on invalid
            // UTF-8.
            items.push_back(item.is_string() ? item.get<std::string>()
                                             : item.dump(-1, ' ', false, schema::Json::error_handler_t::replace));
        }
        return items;
    }
    // Blank text has to return here, since the split below would make one empty item of it, and a
    // loop over the list would then run once instead of not at all.
    if (path::trim_unicode(text).empty()) return items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // Empty pieces are kept: "a,,b" gives three items. For the last piece the length is npos,
        // which takes the rest of the text.
        items.emplace_back(path::trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

std::string quoted_form(std::string_view text) {
    std::string out = "\"";
    const std::u32string chars = path::decode_utf8(text);
    for (char32_t c : chars) {
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (is_printable(c)) out += path::encode_utf8(std::u32string_view(&c, 1));
            else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    out += '"';
    return out;
}

std::optional<NumPredicate> NumPredicate::parse(std::string_view text) {
    text = path::trim_unicode(text);
    const auto with = [](Kind kind, std::string_view rest) -> std::optional<NumPredicate> {
        const auto value = parse_number(rest);
        if (!value) return std::nullopt;
        return NumPredicate{kind, *value, 0};
    };
    // The two-character operators must be tried first: if '>' matched ">=5", the rest "=5" would
    // not read as a number and the predicate would be refused.
    if (text.starts_with(">=")) return with(Kind::Gte, text.substr(2));
    if (text.starts_with("<=")) return with(Kind::Lte, text.substr(2));
    if (text.starts_with("!=")) return with(Kind::Ne, text.substr(2));
    if (text.starts_with("==")) return with(Kind::Eq, text.substr(2));
    if (text.starts_with('<')) return with(Kind::Lt, text.substr(1));
    if (text.starts_with('=')) return with(Kind::Eq, text.substr(1));
    if (text.starts_with('>')) return with(Kind::Gt, text.substr(1));
    // Without an operator a range is tried before a plain number, so a comma never acts as a
    // decimal mark: "1,5" means 1 to 5, and "3" falls through to equality.
    if (const auto range = parse_range(text)) return NumPredicate{Kind::Range, range->first, range->second};
    return with(Kind::Eq, text);
}

bool NumPredicate::holds(std::size_t count) const {
    // Comparing as doubles lets bounds be fractional: "> 2.5" holds for 3. With a NaN value only
    // Ne holds.
    const auto n = static_cast<double>(count);
    switch (kind) {
    case Kind::Eq: return n == value;
    case Kind::Ne: return n != value;
    case Kind::Gt: return n > value;
    case Kind::Gte: return n >= value;
    case Kind::Lt: return n < value;
    case Kind::Lte: return n <= value;
    case Kind::Range: return value <= n && n <= high;
    }
    return false;
}

std::string NumPredicate::describe() const {
    switch (kind) {
    case Kind::Eq: return trim_num(value);
    case Kind::Ne: return "!= " + trim_num(value);
    case Kind::Gt: return "> " + trim_num(value);
    case Kind::Gte: return ">= " + trim_num(value);
    case Kind::Lt: return "< " + trim_num(value);
    case Kind::Lte: return "<= " + trim_num(value);
    // A range is shown with ".." even when it was written with a comma.
    case Kind::Range: return trim_num(value) + ".." + trim_num(high);
    }
    return {};
}

std::string source_label(const schema::Assertion& assertion) {
    // A missing path and an empty one give the same label: the body case drops its dot, while the
    // bracketed forms keep empty brackets.
    const std::string path = assertion.path.value_or("");
    switch (assertion.source) {
    case schema::AssertSource::Status: return "status";
    case schema::AssertSource::Body: return path.empty() ? "body" : "body." + path;
    case schema::AssertSource::Header: return "header[" + path + "]";
    case schema::AssertSource::Var: return "{{" + path + "}}";
    case schema::AssertSource::Duration: return "duration";
    case schema::AssertSource::Size: return "size";
    case schema::AssertSource::Cookie: return "cookie[" + path + "]";
    }
    return {};
}

std::string not_a_number(const schema::Assertion& assertion, const std::optional<std::string>& actual) {
    // A value that exists but does not read as a number is quoted with its control characters
    // escaped, so stray line breaks show up in the message; an absent value names the place that
    // was looked at instead.
    if (actual) return fmt::format("{} is not a number (this is a numeric comparison)", quoted_form(*actual));
    return fmt::format("not present (nothing at {})", source_label(assertion));
}

}  // namespace morvane::engine::chain
