/*
 * Evaluates a utility node to text, choosing by its function and reading the arguments from its
 * text map. Random values and timestamps come from the shared generators, while sequence and list
 * results depend on the arguments and the iteration number alone, so a repeated iteration repeats
 * its value. A missing or malformed numeric argument falls back to a default instead of failing
 * the node.
 */
#include "morvane/engine/dynamic_utility.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "morvane/engine/dynamic.hpp"
#include "morvane/engine/path/chars.hpp"

namespace morvane::engine::dynamic {

namespace {

// An optional sign ("-" only when signed), then digits, in range; read exactly as stored.
template <class Int>
std::optional<Int> read_integer(const schema::TextMap& args, const std::string& name) {
    const auto found = args.find(name);
    if (found == args.end()) return std::nullopt;
    std::string_view text = found->second;
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    // For an unsigned type "-3" gives nullopt, so the caller's default applies.
    if (text.empty() || (text.front() == '-' && !std::is_signed_v<Int>)) return std::nullopt;
    Int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Iterations go round the comma-separated items: "a, b,c" at iteration 4 gives index 1, "b". Empty
// items count, so "a,,b" has three, and a missing argument gives an empty string.
std::string list_item(const schema::TextMap& args, std::int64_t iteration) {
    const auto found = args.find("values");
    if (found == args.end()) return {};
    std::vector<std::string_view> items;
    std::string_view rest = found->second;
    while (true) {
        const std::size_t comma = rest.find(',');
        items.push_back(path::trim_unicode(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // At least one item is pushed before the loop can end, so the modulo below cannot divide by
    // zero.
    const auto count = static_cast<std::int64_t>(items.size());
    // The remainder of a negative number is negative or zero in C++. Adding count brings it back
    // in range: -1 with three items gives 2.
    const std::int64_t at = ((iteration % count) + count) % count;
    return std::string(items[static_cast<std::size_t>(at)]);
}

}  // namespace

EngineResult<std::string> eval_utility(const schema::UtilityNode& node, std::int64_t iteration) {
    const schema::TextMap& args = node.args;
    switch (node.fn) {
    case schema::UtilityFn::Uuid: return uuid_v4();
    case schema::UtilityFn::RandomInt: {
        const std::int64_t min = read_integer<std::int64_t>(args, "min").value_or(0);
        const std::int64_t max = read_integer<std::int64_t>(args, "max").value_or(2147483647);
        // random_int needs ordered bounds, so swapped arguments are put right here.
        return std::to_string(random_int(std::min(min, max), std::max(min, max)));
    }
    case schema::UtilityFn::RandomString: {
        const std::uint64_t length = read_integer<std::uint64_t>(args, "length").value_or(16);
        return random_string(static_cast<std::size_t>(std::min(length, max_utility_string_length)));
    }
    case schema::UtilityFn::Timestamp: {
        const auto format = args.find("format");
        return timestamp(format != args.end() && format->second == "iso");
    }
    case schema::UtilityFn::Sequence: {
        // Start 10 and step 5 give 25 at iteration 3. A negative step works through the wrap: step
        // -2 gives 4.
        const auto start = static_cast<std::uint64_t>(read_integer<std::int64_t>(args, "start").value_or(0));
        const auto step = static_cast<std::uint64_t>(read_integer<std::int64_t>(args, "step").value_or(1));
        // Unsigned arithmetic wraps as two's complement does, without undefined behaviour.
        return std::to_string(static_cast<std::int64_t>(start + static_cast<std::uint64_t>(iteration) * step));
    }
    case schema::UtilityFn::List: return list_item(args, iteration);
    }
    return std::string();
}

}  // namespace morvane::engine::dynamic
