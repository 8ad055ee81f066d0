/*
 * Turns libyaml's event stream into a tree of raw nodes and decides what type a plain scalar has.
 * parse_raw keeps a stack of open collections, places each node under its parent once it is
 * complete, and points aliases at their anchored node instead of copying it. Alongside, it counts
 * how large the document would be with its aliases written out, and check_expansion refuses
 * excessive totals at the end of the stream. Scalars keep their text here; resolve_plain is the
 * separate step that sorts text into null, bool, integer, float or string.
 */
#include "morvane/schema/detail/yaml_raw.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "yaml_parser.hpp"

namespace morvane::schema::detail {
namespace {

constexpr std::uint64_t expansion_cap = std::uint64_t{1} << 62;
// With both operands at most 2^62 the sum is at most 2^63, so it cannot wrap. Aliases of aliases
// can double the count at each level, and after 64 doublings an uncapped total could come back to
// a small number.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return std::min(a + b, expansion_cap); }

// Each alias with the nodes and scalar bytes all aliases up to it expand to, in document order.
struct AliasTotal {
    std::uint64_t nodes;
    std::uint64_t bytes;
    Mark mark;
};

Result<void> check_expansion(const std::vector<AliasTotal>& totals, std::uint64_t event_count,
                             std::uint64_t text_size) {
    // The limits grow with the input, so a long document may expand further than a short one; the
    // floor keeps a small text from being refused over a modest number of bytes.
    const std::uint64_t node_limit = event_count * alias_nodes_per_event;
    const std::uint64_t byte_limit = std::max(text_size * alias_bytes_per_text_byte, alias_bytes_floor);
    auto over = [&](const AliasTotal& t) { return t.nodes > node_limit || t.bytes > byte_limit; };
    // The totals are running sums that never fall, so the last one tells whether a limit was
    // passed. The first entry over it marks the alias where that happened.
    if (totals.empty() || !over(totals.back())) return {};
    return Error(locate("", "repetition limit exceeded", std::find_if(totals.begin(), totals.end(), over)->mark));
}

// A collection whose end event has not come yet. pending_key is set between a mapping's key and
// its value, and the anchor's name waits here until the collection closes.
struct Frame {
    RawNode* node;
    const RawNode* pending_key = nullptr;
    std::string anchor;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
    // Empty text fails, unlike with std::all_of: this is what keeps a lone sign or an empty string
    // from counting as a number.
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

// Parses the magnitude of an integer after its sign; false if it is no integer or too large.
bool parse_magnitude(std::string_view s, std::uint64_t& out) {
    int base = 10;
    bool (*pred)(char) = is_dec;
    // "0x1F" has base 16 and digits "1F", giving 31. A bare "0x" is too short for the prefix and
    // fails the decimal test below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        pred = s[1] == 'x' ? is_hex : s[1] == 'o' ? is_oct : is_bin;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0' && all_of(s, is_dec)) {
        return false;  // leading zeros make a text, never an octal number
    }
    if (!all_of(s, pred)) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && end == s.data() + s.size();
}

// Checks the shape before from_chars is asked, because from_chars would also accept words such as
// "inf" and "nan". ".5", "5." and "1e3" pass; ".", "e5" and "1e" are left as text.
bool looks_like_float(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// For a number too large or too small for a double: whether it is too large, so reads as an
// infinity rather than as zero.
bool overflows(std::string_view s) {
    // Called once from_chars has reported out of range, so the sign of the decimal magnitude is
    // enough. For "1e400" the first digit stands at power 0 and 400 is added, giving true; for
    // "0.001e-400" it stands at -3, the sum is -403 and the answer is false.
    const size_t e = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, e);
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    const size_t point = mantissa.find('.');
    // The power of ten of the first significant digit, then the exponent added to it.
    long long magnitude = point == std::string_view::npos || point > first
                              ? static_cast<long long>((point == std::string_view::npos ? mantissa.size() : point) - first) - 1
                              : -static_cast<long long>(first - point);
    if (e != std::string_view::npos) {
        std::string_view exponent = s.substr(e + 1);
        const bool negative = !exponent.empty() && exponent[0] == '-';
        // from_chars does not accept a leading '+', and the minus was noted above.
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
        long long value = 0;
        auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), value);
        // An exponent too long even for a long long settles the matter by its sign alone.
        if (ec == std::errc::result_out_of_range) return !negative;
        magnitude += negative ? -value : value;
    }
    return magnitude > 0;
}

}  // namespace

// The order of the tests decides the type: integers come before floats, and text that passes none
// of them returns p as it was first set up. Matching is exact, so "TRUE" is a bool and "tRue" is
// not.
PlainScalar resolve_plain(std::string_view s) {
    PlainScalar p;
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        p.type = PlainType::Null;
        return p;
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
        p.type = PlainType::Bool;
        p.boolean = s[0] == 't' || s[0] == 'T';
        return p;
    }
    std::string_view digits = s;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // A negative integer may go down to -2^63. One further, -9223372036854775809, fails this test
    // and is read as a float below, as is a decimal integer above 2^64 - 1; a hexadecimal one that
    // large stays text.
    if (parse_magnitude(digits, p.magnitude) && !(negative && p.magnitude > (std::uint64_t{1} << 63))) {
        p.type = PlainType::Int;
        // "-0" is the integer 0 with no sign.
        p.negative = negative && p.magnitude != 0;
        return p;
    }
    // This must stand before the float test, which would accept "007" and turn it into 7.0.
    if (digits.size() > 1 && digits[0] == '0' && all_of(digits, is_dec)) return p;  // a text
    if (digits == ".inf" || digits == ".Inf" || digits == ".INF") {
        p.type = PlainType::Float;
        p.number = negative ? -HUGE_VAL : HUGE_VAL;
        return p;
    }
    // Compared with the sign still in place, so "+.nan" is text while "+.inf" above is a float.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        p.type = PlainType::Float;
        p.number = std::numeric_limits<double>::quiet_NaN();
        return p;
    }
    if (looks_like_float(s)) {
        // from_chars, unlike strtod, never reads the decimal point of the process locale.
        std::string_view number = s[0] == '+' ? s.substr(1) : s;
        double d = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
        // from_chars leaves d unset when out of range, so the value is chosen here without its
        // sign.
        if (ec == std::errc::result_out_of_range) d = overflows(number) ? HUGE_VAL : 0.0;
        if (end == number.data() + number.size()) {
            p.type = PlainType::Float;
            // A successful parse already carries the minus; it is applied only to the substitute,
            // so "-1e400" gives minus infinity and "-1e-400" gives -0.0.
            p.number = number[0] == '-' && (ec != std::errc()) ? -d : d;
        }
    }
    return p;
}

std::string locate(std::string_view path, std::string_view message, Mark mark) {
    std::string out;
    if (!path.empty()) out = fmt::format("{}: ", path);
    out += message;
    if (mark.line != 0 || mark.column != 0) out += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    return out;
}

// Nodes and the event count are added to doc without clearing it, so it should come in empty;
// after an error it holds a partial tree. Nodes point at one another inside doc.nodes, which must
// therefore keep its elements in place as it grows.
Result<void> parse_raw(std::string_view text, RawDocument& doc) {
    Parser p(text);

    std::vector<Frame> stack;
    std::unordered_map<std::string, const RawNode*> anchors;
    std::vector<AliasTotal> alias_totals;
    std::uint64_t aliased = 0, aliased_bytes = 0;
    int documents = 0;

    // Places a finished node under its parent; a mapping takes a key, then its value.
    auto attach = [&](const RawNode* node) {
        // With no collection open, the node is the document's root.
        if (stack.empty()) {
            doc.root = node;
            return;
        }
        Frame& top = stack.back();
        if (top.node->kind == RawKind::Sequence) {
            top.node->items.push_back(node);
        } else if (!top.pending_key) {
            top.pending_key = node;
        } else {
            top.node->entries.emplace_back(top.pending_key, node);
            top.pending_key = nullptr;
        }
    };
    auto anchor_of = [](const yaml_char_t* a) { return a ? std::string(reinterpret_cast<const char*>(a)) : std::string(); };
    auto tag_of = [](const yaml_char_t* t) { return t ? std::string(reinterpret_cast<const char*>(t)) : std::string(); };

    for (;;) {
        // The event is released at the end of each turn of the loop, so whatever a node needs is
        // copied out of it.
        Event e;
        if (!yaml_parser_parse(&p.parser, &e.event)) {
            const char* problem = p.parser.problem ? p.parser.problem : "invalid YAML";
            Mark m = mark_of(p.parser.problem_mark);
            return Error(fmt::format("{} at line {} column {}", problem, m.line + 1, m.column + 1));
        }
        ++doc.event_count;
        const yaml_event_t& ev = e.event;
        switch (ev.type) {
            // The normal way out: the counts are complete only now, and no alias has been expanded
            // to obtain them.
            case YAML_STREAM_END_EVENT: return check_expansion(alias_totals, doc.event_count, text.size());
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) return Error(std::string(more_than_one_document));
                break;
            case YAML_SCALAR_EVENT: {
                RawNode& n = doc.nodes.emplace_back();
                n.kind = RawKind::Scalar;
                n.style = style_of(ev.data.scalar.style);
                n.mark = mark_of(ev.start_mark);
                n.tag = tag_of(ev.data.scalar.tag);
                n.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                n.expanded_bytes = n.text.size();
                // An anchor name used again replaces the earlier entry; aliases already read keep
                // the node they were pointed at.
                if (ev.data.scalar.anchor) anchors[anchor_of(ev.data.scalar.anchor)] = &n;
                attach(&n);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
                Mark m = mark_of(ev.start_mark);
                // Tested before the push, so at most max_nesting collections are open at once.
                if (stack.size() >= max_nesting) return Error(locate("", "recursion limit exceeded", m));
                RawNode& n = doc.nodes.emplace_back();
                n.kind = seq ? RawKind::Sequence : RawKind::Mapping;
                n.mark = m;
                n.tag = tag_of(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
                stack.push_back({&n, nullptr, anchor_of(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor)});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                Frame f = std::move(stack.back());
                // The closed collection leaves the stack before attach is called, which would
                // otherwise place it inside itself instead of under its parent.
                stack.pop_back();
                // Anchors take effect once their node is complete, so an alias can never
                // refer to a node that contains it.
                if (!f.anchor.empty()) anchors[f.anchor] = f.node;
                // Children are complete by now, so the totals build from the bottom up. An alias
                // child brings its target's whole total: ten aliases of a node counted as 11 add
                // 110.
                for (const RawNode* item : f.node->items) {
                    f.node->expanded = add_capped(f.node->expanded, item->expanded);
                    f.node->expanded_bytes = add_capped(f.node->expanded_bytes, item->expanded_bytes);
                }
                for (auto [key, value] : f.node->entries) {
                    f.node->expanded = add_capped(f.node->expanded, add_capped(key->expanded, value->expanded));
                    f.node->expanded_bytes =
                        add_capped(f.node->expanded_bytes, add_capped(key->expanded_bytes, value->expanded_bytes));
                }
                attach(f.node);
                break;
            }
            case YAML_ALIAS_EVENT: {
                auto it = anchors.find(anchor_of(ev.data.alias.anchor));
                Mark m = mark_of(ev.start_mark);
                if (it == anchors.end()) return Error(locate("", "unknown anchor", m));
                RawNode& n = doc.nodes.emplace_back();
                n.kind = RawKind::Alias;
                n.mark = m;
                n.target = it->second;
                n.expanded = n.target->expanded;
                n.expanded_bytes = n.target->expanded_bytes;
                aliased = add_capped(aliased, n.expanded);
                aliased_bytes = add_capped(aliased_bytes, n.expanded_bytes);
                // The running totals are stored with each alias so that check_expansion can later
                // find the one that passed the limit.
                alias_totals.push_back({aliased, aliased_bytes, m});
                attach(&n);
                break;
            }
            default: break;
        }
    }
}

}  // namespace morvane::schema::detail
