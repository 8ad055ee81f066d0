/*
 * Decides whether a branch rule's condition holds. rule_matches fills the variables into the
 * expression, and eval_condition splits the text at one operator and compares both sides, or
 * judges the bare text when it has none.
 */
#include "morvane/engine/chain/conditions.hpp"

#include <array>

#include "morvane/engine/chain/predicates.hpp"
#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/substitute.hpp"

namespace morvane::engine::chain {

namespace {

enum class Op { Eq, Ne, Ge, Le, Gt, Lt };

// Looked for in this order, whatever their place in the text.
constexpr std::array<std::pair<std::string_view, Op>, 6> operators = {{
    {"==", Op::Eq}, {"!=", Op::Ne}, {">=", Op::Ge}, {"<=", Op::Le}, {">", Op::Gt}, {"<", Op::Lt},
}};

bool is_false_word(std::string_view text) {
    if (text.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i) {
        // Setting bit 0x20 turns an ASCII capital into its small letter, so `FALSE` matches too.
        if ((text[i] | 0x20) != "false"[i]) return false;
    }
    return true;
}

// Double quotes go before single ones, so `"'a'"` becomes `a`, but `'"a"'` keeps its double
// quotes.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
    return text;
}

template <class T>
bool compare(Op op, const T& a, const T& b) {
    switch (op) {
    case Op::Eq: return a == b;
    case Op::Ne: return a != b;
    case Op::Ge: return a >= b;
    case Op::Le: return a <= b;
    case Op::Gt: return a > b;
    case Op::Lt: return a < b;
    }
    return false;
}

}  // namespace

std::string resolve(std::string_view text, const schema::TextMap& variables) { return substitute(text, variables); }

bool eval_condition(std::string_view text) {
    text = path::trim_unicode(text);
    // The table's order matters: with `>` before `>=`, "3 >= 2" would be split into "3" and "= 2".
    for (const auto& [symbol, op] : operators) {
        const std::size_t at = text.find(symbol);
        if (at == std::string_view::npos) continue;
        const std::string_view left = path::trim_unicode(text.substr(0, at));
        const std::string_view right = path::trim_unicode(text.substr(at + symbol.size()));
        const auto a = parse_number(left);
        const auto b = parse_number(right);
        // IEEE comparisons already make every NaN comparison false but !=.
        if (a && b && !left.empty() && !right.empty()) return compare(op, *a, *b);
        // Unless both sides are numbers they compare as text, character by character, where "10"
        // sorts before "9a".
        return compare(op, strip_quotes(left), strip_quotes(right));
    }
    return !(text.empty() || text == "0" || is_false_word(text));
}

bool rule_matches(const schema::BranchRule& rule, const schema::TextMap& variables) {
    // A blank expression matches, but one that only becomes blank once variables are filled in is
    // false.
    if (path::trim_unicode(std::string_view(rule.expr)).empty()) return true;
    return eval_condition(resolve(rule.expr, variables));
}

}  // namespace morvane::engine::chain
