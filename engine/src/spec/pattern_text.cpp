/*
 * Tests texts against a regular expression and makes up a text that one matches.
 * `text_for_pattern` tries the preferred text first, then lets `Builder` walk the pattern once
 * from left to right, each part adding its simplest text. The builder only approximates the
 * pattern's meaning, so RE2 has the last word: a built text it does not match is dropped. The
 * builder gives up with an empty optional on syntax it does not handle.
 */
#include "spec/pattern_text.hpp"

#include <charconv>

#include <re2/re2.h>

namespace morvane::engine::spec::detail {

namespace {

// Patterns in descriptions are short; a longer one is not worth building a text for.
constexpr std::size_t max_pattern_size = 512;
// A counted part repeats at most this often, and a built text is at most this long: nested counts
// multiply.
constexpr std::size_t max_repeats = 256;
constexpr std::size_t max_built_size = 4096;

// Builds text for a run of the pattern up to the end of its alternative or its group.
class Builder {
public:
    explicit Builder(std::string_view pattern) : pattern_(pattern) {}

    // Stops at a closing bracket without consuming it, so that `next_atom` can check that its
    // group was really closed.
    std::optional<std::string> sequence() {
        std::string out;
        while (at_ < pattern_.size()) {
            const char c = pattern_[at_];
            if (c == '|') {
                skip_rest_of_group();
                break;
            }
            if (c == ')') break;
            std::optional<std::string> atom = next_atom();
            if (!atom) return std::nullopt;
            const auto count = repeats();
            // Dividing the room left avoids overflow in the product. For `(a{256}){256}` the atom
            // has 256 characters but 4096 / 256 allows only 16, so building stops. `out` never
            // exceeds the maximum, so the subtraction cannot wrap.
            if (!count || (*count > 0 && atom->size() > (max_built_size - out.size()) / *count)) return std::nullopt;
            for (std::size_t i = 0; i < *count; ++i) out += *atom;
        }
        return out;
    }

private:
    std::optional<std::string> next_atom() {
        const char c = pattern_[at_++];
        switch (c) {
            // Anchors and word boundaries add no text; whether they hold where they stand is left
            // to the final match.
            case '^':
            case '$': return std::string();
            case '.': return std::string("a");
            case '\\': return escaped();
            case '[': return class_member();
            case '(': {
                if (pattern_.substr(at_, 2) == "?:") at_ += 2;
                else if (at_ < pattern_.size() && pattern_[at_] == '?') return std::nullopt;  // lookarounds, names
                // Recursion is bounded by the pattern's length, which the caller has capped.
                auto inner = sequence();
                if (!inner || at_ >= pattern_.size() || pattern_[at_] != ')') return std::nullopt;
                ++at_;
                return inner;
            }
            case '*':
            case '+':
            case '?':
            case '{': return std::nullopt;
            default: return std::string(1, c);
        }
    }

    std::optional<std::string> escaped() {
        if (at_ >= pattern_.size()) return std::nullopt;
        const char c = pattern_[at_++];
        switch (c) {
            case 'd': return std::string("0");
            case 'w': return std::string("a");
            case 's': return std::string(" ");
            case 'D':
            case 'S': return std::string("a");
            case 'W': return std::string("-");
            case 'b':
            case 'B': return std::string();
            default:
                // Letters and digits not handled above have a special meaning, as in `\n` or
                // `\x41`, and are refused; escaped punctuation such as `\.` stands for itself.
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::nullopt;
                return std::string(1, c);
        }
    }

    // A negated class is left to the check after building, with a letter most exclude least.
    std::optional<std::string> class_member() {
        const bool negated = at_ < pattern_.size() && pattern_[at_] == '^';
        if (negated) ++at_;
        std::optional<std::string> first;
        while (at_ < pattern_.size() && pattern_[at_] != ']') {
            std::optional<std::string> member;
            if (pattern_[at_] == '\\') {
                ++at_;
                member = escaped();
            } else {
                // Ranges need no handling: `[b-y]` reads `b`, `-` and `y` as three members, and
                // the first is a valid choice.
                member = std::string(1, pattern_[at_++]);
            }
            if (!member) return std::nullopt;
            // The loop goes on after the first member to reach the closing bracket, and an
            // unsupported escape further on still gives up.
            if (!first) first = member;
        }
        if (at_ >= pattern_.size()) return std::nullopt;
        ++at_;
        // `[^/]` gives `x`, which matches; `[^x]` gives `x` too, and the final match rejects it.
        if (negated) return std::string("x");
        return first;
    }

    std::optional<std::size_t> repeats() {
        if (at_ >= pattern_.size()) return 1;
        std::size_t count = 1;
        const char c = pattern_[at_];
        if (c == '*' || c == '?') {
            count = 0;
            ++at_;
        } else if (c == '+') {
            ++at_;
        } else if (c == '{') {
            const std::size_t close = pattern_.find('}', at_);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view bounds = pattern_.substr(at_ + 1, close - at_ - 1);
            // Parsing stops at the first non-digit, so `{2,5}` gives its lower bound 2, and
            // `{0,3}` leaves the part out.
            auto [end, error] = std::from_chars(bounds.data(), bounds.data() + bounds.size(), count);
            if (error != std::errc() || count > max_repeats) return std::nullopt;
            (void)end;
            at_ = close + 1;
        } else {
            return 1;
        }
        if (at_ < pattern_.size() && (pattern_[at_] == '?' || pattern_[at_] == '+')) ++at_;  // lazy, possessive
        return count;
    }

    // Past the first alternative: to the ")" closing the group, or the end.
    void skip_rest_of_group() {
        // In `(a|b(c)d)e` the skip starts at `|`, passes `(c)` by depth, and stops on the last
        // `)`, unconsumed, so that `e` is still read. Escapes and classes are stepped over because
        // brackets inside them do not group.
        int depth = 0;
        for (; at_ < pattern_.size(); ++at_) {
            const char c = pattern_[at_];
            if (c == '\\') {
                ++at_;
            } else if (c == '[') {
                while (at_ + 1 < pattern_.size() && pattern_[at_ + 1] != ']') at_ += pattern_[at_ + 1] == '\\' ? 2 : 1;
                ++at_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (depth == 0) return;
                --depth;
            }
        }
    }

    std::string_view pattern_;
    std::size_t at_ = 0;
};

}  // namespace

bool pattern_finds(std::string_view pattern, std::string_view text) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 compiled(pattern, options);
    return compiled.ok() && RE2::PartialMatch(text, compiled);
}

std::optional<std::string> text_for_pattern(std::string_view pattern, const std::string& preferred) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 compiled(pattern, options);
    if (!compiled.ok()) return std::nullopt;
    // Comes before the length check, so a long pattern can still be answered by the preferred
    // text.
    if (RE2::PartialMatch(preferred, compiled)) return preferred;
    if (pattern.size() > max_pattern_size) return std::nullopt;
    Builder builder(pattern);
    auto built = builder.sequence();
    // For `a\bb` the builder gives `ab`, which has no word boundary in the middle, so nothing is
    // returned.
    if (!built || !RE2::PartialMatch(*built, compiled)) return std::nullopt;
    return built;
}

}  // namespace morvane::engine::spec::detail
