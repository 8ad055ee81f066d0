/*
 * Parses two path notations, dotted paths such as `items[0].id` and a small XPath subset such as
 * `/order/line[1]/@sku`, into one shared list of segments. The text is decoded to code points
 * first, so error positions count characters, not bytes. Each parser moves a single position from
 * left to right, appends segments as it goes and stops at the first error. Name tests are
 * normalised on the XPath side to the spellings under which text and attribute nodes are looked
 * up, which lets one evaluator serve both notations.
 */
#include "morvane/engine/path/path_expr.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "morvane/engine/path/chars.hpp"

namespace morvane::engine::path {

namespace {

constexpr std::string_view slash_in_dotted =
    "`/` is not part of a dotted path — an XPath expression must start with `/` (try `/order/line`), "
    "or quote the key if it really contains a slash (`['a/b']`)";
constexpr std::string_view unclosed_bracket = "unclosed `[` — add a matching `]`";

using Chars = std::u32string_view;

PathError fail(std::string message, std::size_t at) { return PathError{std::move(message), at}; }

// Accepts ASCII digits only, because from_chars reads no others. Empty text is not a number.
bool is_ascii_digits(Chars text) {
    if (text.empty()) return false;
    for (char32_t c : text) {
        if (c < U'0' || c > U'9') return false;
    }
    return true;
}

// Digits only; nothing when the number does not fit 64 bits.
std::optional<std::uint64_t> read_u64(Chars digits) {
    // from_chars works on bytes, hence the re-encoding. 18446744073709551615 still fits, and one
    // more gives nothing.
    const std::string text = encode_utf8(digits);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A quoted key loses its two quotes; nothing when the text is not quoted.
std::optional<Chars> unquoted(Chars text) {
    // The length test stops a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && (text.front() == U'\'' || text.front() == U'"') && text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return std::nullopt;
}

bool is_dotted_delimiter(char32_t c) { return c == U'.' || c == U'[' || c == U']'; }

// The trimmed text between the `[` at `pos` and the first `]` after it; `pos` moves past the `]`.
bool bracket_content(Chars chars, std::size_t& pos, Chars& content) {
    // On failure `pos` is left alone, and callers report the position of the opening bracket.
    const std::size_t close = chars.find(U']', pos + 1);
    if (close == Chars::npos) return false;
    // Outer spaces are dropped, so `[ 2 ]` reads like `[2]`.
    content = trim_unicode(chars.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    return true;
}

PathSegment segment(auto kind) { return PathSegment{std::move(kind)}; }

class DottedParser {
public:
    explicit DottedParser(Chars chars) : c_(chars) {}

    // `$.items[0]..id` yields Child items, Index 0 and Descendant id. Each turn of the loop starts
    // on the character after the previous step.
    std::optional<PathError> run(std::vector<PathSegment>& out) {
        std::size_t pos = 0;
        // The leading `$` is optional and adds no segment, so `$` alone ends in the "empty path"
        // error below.
        if (!c_.empty() && c_[0] == U'$') pos = 1;
        // Only the first name may stand without a dot before it, as in `items.id`.
        if (pos < c_.size() && !is_dotted_delimiter(c_[pos])) {
            const std::size_t end = name_end(pos);
            if (auto error = check_slash(pos, end)) return error;
            out.push_back(name_step(c_.substr(pos, end - pos), false));
            pos = end;
        }
        while (pos < c_.size()) {
            const char32_t c = c_[pos];
            if (c == U'[') {
                if (auto error = bracket(pos, out)) return error;
            } else if (c == U'.') {
                const bool descent = pos + 1 < c_.size() && c_[pos + 1] == U'.';
                const std::size_t start = pos + (descent ? 2 : 1);
                // A dot directly before a bracket adds nothing: `items.[0]` reads as `items[0]`.
                if (start < c_.size() && c_[start] == U'[') {
                    pos = start;
                    continue;
                }
                const std::size_t end = name_end(start);
                if (end == start) {
                    // When the path ends on the dot there is no character at `start`, so the error
                    // points at the last one: for `a.` that is 1, not 2.
                    const std::size_t at = start < c_.size() ? start : c_.size() - 1;
                    return fail(descent ? "`..` needs a field name after it (try `..id`)"
                                        : "`.` needs a field name after it",
                                at);
                }
                if (auto error = check_slash(start, end)) return error;
                out.push_back(name_step(c_.substr(start, end - start), descent));
                pos = end;
            } else {
                // Reached by a stray `]`, or by a name that follows a bracket without a dot, as in
                // `a[0]b`.
                return fail(fmt::format("unexpected `{}` in a path", encode_utf8(c_.substr(pos, 1))), pos);
            }
        }
        if (out.empty()) return fail("empty path", 0);
        return std::nullopt;
    }

private:
    std::size_t name_end(std::size_t from) const {
        while (from < c_.size() && !is_dotted_delimiter(c_[from])) ++from;
        return from;
    }

    std::optional<PathError> check_slash(std::size_t start, std::size_t end) const {
        // The search runs inside the name, so its result is relative; adding `start` gives the
        // position in the whole path.
        const std::size_t slash = c_.substr(start, end - start).find(U'/');
        if (slash == Chars::npos) return std::nullopt;
        return fail(std::string(slash_in_dotted), start + slash);
    }

    // Only unquoted names come through here, so `*` is a wildcard in `a.*`, while `a['*']` reaches
    // the key spelled `*`.
    static PathSegment name_step(Chars name, bool descent) {
        if (name == U"*") return descent ? segment(PathSegment::DescendantAll{}) : segment(PathSegment::Wildcard{});
        if (descent) return segment(PathSegment::Descendant{encode_utf8(name)});
        return segment(PathSegment::Child{encode_utf8(name)});
    }

    // Reads the bracket at `pos` and moves `pos` past its `]`.
    std::optional<PathError> bracket(std::size_t& pos, std::vector<PathSegment>& out) const {
        // Saved because bracket_content moves `pos`, while the errors below must point at the `[`.
        const std::size_t open = pos;
        Chars content;
        if (!bracket_content(c_, pos, content)) return fail(std::string(unclosed_bracket), open);
        if (content == U"*") {
            out.push_back(segment(PathSegment::Wildcard{}));
            return std::nullopt;
        }
        if (content.empty()) return fail("`[]` needs a number, `*`, or a quoted key", open);
        // Caught separately to give a clearer message; other text starting with a minus falls
        // through to the general error.
        if (content.front() == U'-' && (content.size() == 1 || is_ascii_digits(content.substr(1)))) {
            return fail("negative indexes aren't supported — count from the start", open);
        }
        if (is_ascii_digits(content)) {
            const auto index = read_u64(content);
            if (!index) return fail(fmt::format("`[{}]` is too large to be an index", encode_utf8(content)), open);
            out.push_back(segment(PathSegment::Index{*index}));
            return std::nullopt;
        }
        if (const auto key = unquoted(content)) {
            // Spaces inside the quotes belong to the key: `[' a ']` looks up the name with both
            // spaces.
            out.push_back(segment(PathSegment::Child{encode_utf8(*key)}));
            return std::nullopt;
        }
        return fail(fmt::format("`[{}]` must be a number, `*`, or a quoted key", encode_utf8(content)), open);
    }

    Chars c_;
};

class XPathParser {
public:
    explicit XPathParser(Chars chars) : c_(chars) {}

    // Each round reads one slash step and then the predicates attached to it. `/order/line[1]`
    // gives Child order, Child line and a Position predicate.
    std::optional<PathError> run(std::vector<PathSegment>& out) {
        std::size_t pos = 0;
        while (pos < c_.size() && is_unicode_space(c_[pos])) ++pos;
        if (pos == c_.size()) return fail("empty path", 0);
        while (true) {
            // `pos` is inside the text here: the blank case returned above, and the loop returns
            // as soon as the end is reached.
            if (c_[pos] != U'/') {
                return fail(fmt::format("unexpected `{}` in a path", encode_utf8(c_.substr(pos, 1))), pos);
            }
            if (auto error = step(pos, out)) return error;
            // Several predicates may follow one step; each becomes its own segment and filters
            // what the previous one kept.
            while (pos < c_.size() && c_[pos] == U'[') {
                if (auto error = predicate(pos, out)) return error;
            }
            if (pos == c_.size()) return std::nullopt;
        }
    }

private:
    // Reads the step whose slash is at `pos`, leaving `pos` after its name.
    std::optional<PathError> step(std::size_t& pos, std::vector<PathSegment>& out) const {
        ++pos;
        const bool descent = pos < c_.size() && c_[pos] == U'/';
        if (descent) ++pos;
        const std::string_view needs_name =
            descent ? "`//` needs a name after it (try `//id`)" : "`/` needs a name after it";
        // The path ended on its slash, so the error points at that last character.
        if (pos == c_.size()) return fail(std::string(needs_name), c_.size() - 1);
        if (c_[pos] == U'[') return fail("a predicate needs a step before it (try `line[1]`)", pos);
        const std::size_t start = pos;
        while (pos < c_.size() && c_[pos] != U'/' && c_[pos] != U'[' && c_[pos] != U']') ++pos;
        // Spaces around a name are ignored, so `/order /line` reads as two plain names.
        const Chars raw = trim_unicode(c_.substr(start, pos - start));
        if (raw.empty()) return fail(std::string(needs_name), start);
        const std::string name = encode_utf8(raw);
        // Must come before the prefix is stripped: `child::line` would otherwise lose only the
        // text up to its first colon and become `:line`.
        if (name.find("::") != std::string::npos) {
            return fail(fmt::format("`{}` uses an XPath axis — only the child, `//` descendant and `@` "
                                    "attribute axes are supported",
                                    name),
                        start);
        }
        if (name.back() == ')' && name != "text()") {
            return fail(fmt::format("`{}` is not supported — `text()` is the only function in this XPath subset", name),
                        start);
        }
        std::string tested = xpath_name_test(name);
        // Compared after the prefix is gone, so `ns:*` is a wildcard as well.
        if (tested == "*") {
            out.push_back(descent ? segment(PathSegment::DescendantAll{}) : segment(PathSegment::Wildcard{}));
        } else if (descent) {
            out.push_back(segment(PathSegment::Descendant{std::move(tested)}));
        } else {
            out.push_back(segment(PathSegment::Child{std::move(tested)}));
        }
        return std::nullopt;
    }

    std::optional<PathError> predicate(std::size_t& pos, std::vector<PathSegment>& out) const {
        const std::size_t open = pos;
        Chars content;
        if (!bracket_content(c_, pos, content)) return fail(std::string(unclosed_bracket), open);
        // Wraps a predicate kind twice, as a PathPredicate and then as a segment, so predicates
        // travel in the same list as steps.
        const auto push = [&](auto kind) { out.push_back(segment(PathPredicate{std::move(kind)})); };
        if (content == U"*") {
            push(PathPredicate::Any{});
            return std::nullopt;
        }
        if (content.empty()) return fail("`[]` needs a position, a name, or a comparison", open);
        if (is_ascii_digits(content)) {
            const auto position = read_u64(content);
            if (!position) return fail(fmt::format("`[{}]` is too large to be a position", encode_utf8(content)), open);
            if (*position == 0) return fail("XPath positions start at 1 — `[1]` is the first node", open);
            // Positions are written from 1 but stored from 0, so `[2]` becomes 1; the zero check
            // above keeps this subtraction from wrapping.
            push(PathPredicate::Position{*position - 1});
            return std::nullopt;
        }
        // `!=` is looked for first because it also contains `=`. In `@type!='a'` the operator is
        // at 5, so the left side is `@type` and the right side starts at 7.
        std::size_t op = content.find(U"!=");
        const bool negated = op != Chars::npos;
        if (!negated) op = content.find(U'=');
        if (op != Chars::npos) {
            const Chars left = trim_unicode(content.substr(0, op));
            Chars right = trim_unicode(content.substr(op + (negated ? 2 : 1)));
            if (left.empty()) return fail("a comparison needs a name on the left", open);
            // Quotes on the right are optional: `[@n=2]` and `[@n='2']` both compare with the text
            // 2.
            if (const auto inner = unquoted(right)) right = *inner;
            push(PathPredicate::Compare{xpath_name_test(encode_utf8(left)), encode_utf8(right), negated});
            return std::nullopt;
        }
        // Spaces or parentheses in a predicate without a comparison mean an expression outside the
        // subset, such as `last()`.
        if (content.find_first_of(U" ()") != Chars::npos) {
            return fail(fmt::format("`[{}]` is not supported — predicates may be a position (`[2]`), a name "
                                    "(`[@sku]`), a comparison (`[@type='a']`), or `[*]`",
                                    encode_utf8(content)),
                        open);
        }
        // What remains is a bare name, which keeps the nodes that have such a child or attribute.
        push(PathPredicate::Has{xpath_name_test(encode_utf8(content))});
        return std::nullopt;
    }

    Chars c_;
};

template <class Parser>
PathResult<PathExpr> parse_with(std::string_view path, bool is_xpath) {
    // Both parsers hold only a view of these characters, so the string must live until run
    // returns.
    const std::u32string chars = decode_utf8(path);
    PathExpr expr;
    expr.source = std::string(path);
    expr.is_xpath = is_xpath;
    // Segments collected before the error are dropped with `expr`, so a caller sees either a whole
    // path or an error.
    if (auto error = Parser(chars).run(expr.segments)) return std::move(*error);
    return expr;
}

// `ns:line` becomes `line`. A name that ends in its first colon is kept whole, as stripping would
// leave nothing.
std::string without_prefix(std::string_view name) {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon + 1 == name.size()) return std::string(name);
    return std::string(name.substr(colon + 1));
}

}  // namespace

// The position is a zero-based count of code points.
std::string PathError::display() const { return fmt::format("{} (at character {})", message, at); }

PathResult<PathExpr> parse_jsonpath(std::string_view path) { return parse_with<DottedParser>(path, false); }

PathResult<PathExpr> parse_xpath(std::string_view path) { return parse_with<XPathParser>(path, true); }

// `text()` becomes `#text` and `@x:sku` becomes `@sku`; both must match the keys the XML side of
// the selector lists for text and attributes.
std::string xpath_name_test(std::string_view name) {
    if (name == "text()") return "#text";
    if (!name.empty() && name.front() == '@') return "@" + without_prefix(name.substr(1));
    return without_prefix(name);
}

}  // namespace morvane::engine::path
