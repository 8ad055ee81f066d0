/*
 * Picks a value out of a JSON or XML body by path and returns its text, a JSON list, no match, or
 * an error. The body is parsed into a document, the path into segments, and an evaluator carries a
 * list of matches through them, each segment turning the current list into the next. Two small
 * models give both tree kinds the same child-listing interface, so the steps and predicates are
 * written once. Matches refer to nodes inside the document, which must therefore stay alive and
 * unchanged until the selection has been turned into text.
 */
#include "morvane/engine/path/select.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "morvane/engine/path/chars.hpp"
#include "morvane/schema/json_text.hpp"

namespace morvane::engine::path {

namespace {

using schema::Error;
using schema::Json;

// The replace handler substitutes invalid UTF-8; with the library's default handler, dump would
// throw on it.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A child's key as the model lists it, without copying the name.
struct KeyView {
    std::string_view name;
    bool attribute = false;  // the key is `@` followed by `name`
    bool is_index = false;
    std::uint64_t index = 0;

    // Makes a key that can outlive the visit. The `@` is added only here, so comparing attribute
    // names needs no new string.
    PathKey owned() const {
        if (is_index) return PathKey{true, {}, index};
        return PathKey{false, attribute ? "@" + std::string(name) : std::string(name), 0};
    }
};

// items.0 and /items/0 reach array items: an optional `+` and digits, without overflow.
bool name_reads_as(std::string_view name, std::uint64_t index) {
    // For index 7 the names `7`, `+7` and `007` all match, since the parsed number is compared and
    // not its spelling.
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    return ec == std::errc() && end == name.data() + name.size() && value == index;
}

bool key_matches(const KeyView& key, std::string_view name) {
    if (key.is_index) return name_reads_as(name, key.index);
    // The length test comes first, which also guarantees that `name` has a front character to look
    // at.
    if (key.attribute) return name.size() == key.name.size() + 1 && name.front() == '@' && name.substr(1) == key.name;
    return key.name == name;
}

// Presents a JSON tree to the evaluator. A visitor passed to for_each_child returns false to stop
// the listing early, and XmlModel keeps the same contract.
struct JsonModel {
    using Node = const Json*;
    static constexpr std::string_view kind = "JSON";

    template <class F>
    static void for_each_child(Node node, F&& visit) {
        if (node->is_object()) {
            for (auto it = node->begin(); it != node->end(); ++it) {
                if (!visit(KeyView{it.key()}, &it.value())) return;
            }
        } else if (node->is_array()) {
            std::uint64_t i = 0;
            for (const Json& item : *node) {
                // Array items carry an index and an empty name, so key_matches sends them to the
                // numeric comparison.
                if (!visit(KeyView{{}, false, true, i++}, &item)) return;
            }
        }
    }
    static Json to_json(Node node) { return *node; }
    // A string gives its bare content without quotes; other values give their compact JSON text.
    static std::string text_of(Node node) { return node->is_string() ? node->get<std::string>() : compact(*node); }
    static bool is_string(Node node) { return node->is_string(); }
};

// Lists child elements first, then the element's text as `#text`, then its attributes. Sibling
// elements with the same name get equal keys, which is why one plain name can match several nodes.
// Text and attribute nodes have no children.
struct XmlModel {
    using Node = xml::XmlRef;
    static constexpr std::string_view kind = "XML";

    template <class F>
    static void for_each_child(Node node, F&& visit) {
        const auto* element = std::get_if<xml::XmlElement>(&node);
        if (!element) return;
        const xml::XmlElement& e = *element;
        for (std::size_t i = 0; i < e.child_count(); ++i) {
            const xml::XmlChild child = e.child(i);
            if (const auto* c = std::get_if<xml::XmlElement>(&child.node)) {
                if (!visit(KeyView{c->name()}, Node(*c))) return;
            }
        }
        // The short circuit calls the visitor only when there is text, and returns only when the
        // visitor asked to stop.
        if (e.has_text() && !visit(KeyView{"#text"}, Node(xml::XmlText{e}))) return;
        for (std::size_t i = 0; i < e.attribute_count(); ++i) {
            const auto [name, value] = e.attribute(i);
            if (!visit(KeyView{name, true}, Node(value))) return;
        }
    }
    static std::string text_of(Node node) {
        // An attribute node is just its value, a text node reads the text of the element it
        // belongs to, and an element is reduced to its string value.
        if (const auto* value = std::get_if<std::string_view>(&node)) return std::string(*value);
        if (const auto* text = std::get_if<xml::XmlText>(&node)) return text->element.text();
        return xml::string_value(std::get<xml::XmlElement>(node));
    }
    static Json to_json(Node node) { return Json(text_of(node)); }
    static bool is_string(const Node&) { return true; }
};

// A node together with the keys that lead to it from the root; the location serves error messages
// and the grouping in Position predicates.
template <class Model>
struct Match {
    std::vector<PathKey> location;
    typename Model::Node node;
};

// Applies a parsed path one segment at a time. An overload of `apply` exists for each segment
// kind, and predicates are dispatched once more to `filter`.
template <class Model>
class Evaluator {
public:
    using Node = typename Model::Node;
    using Matches = std::vector<Match<Model>>;

    Matches run(const PathExpr& expr, Node root) {
        Matches current;
        // Evaluation starts from the root alone, with an empty location.
        current.push_back({{}, root});
        for (const PathSegment& segment : expr.segments) {
            current = std::visit([&](const auto& s) { return apply(s, current); }, segment.kind);
            // Once nothing matches, later segments cannot add anything.
            if (current.empty()) break;
        }
        return current;
    }

private:
    // Caps how many matches one step may gather, which bounds the work on wide trees; once the cap
    // is reached the step takes no more.
    static bool full(const Matches& out) { return out.size() >= max_matches_per_step; }

    template <class Keep>
    Matches children_step(const Matches& current, Keep&& keep) {
        Matches next;
        for (const Match<Model>& match : current) {
            if (full(next)) break;
            Model::for_each_child(match.node, [&](const KeyView& key, Node child) {
                if (keep(key)) {
                    auto location = match.location;
                    location.push_back(key.owned());
                    next.push_back({std::move(location), child});
                }
                // Tells the model to stop listing children as soon as the cap is reached.
                return !full(next);
            });
        }
        return next;
    }

    Matches apply(const PathSegment::Child& s, const Matches& current) {
        // Goes through key_matches, so a numeric name also reaches array items: `items.0` behaves
        // like `items[0]`.
        return children_step(current, [&](const KeyView& key) { return key_matches(key, s.name); });
    }
    Matches apply(const PathSegment::Index& s, const Matches& current) {
        // Only array items have an index, so a bracketed number in a dotted path finds nothing in
        // XML.
        return children_step(current, [&](const KeyView& key) { return key.is_index && key.index == s.index; });
    }
    Matches apply(const PathSegment::Wildcard&, const Matches& current) {
        return children_step(current, [](const KeyView&) { return true; });
    }
    Matches apply(const PathSegment::Descendant& s, const Matches& current) { return descend(current, &s.name); }
    Matches apply(const PathSegment::DescendantAll&, const Matches& current) { return descend(current, nullptr); }

    // Shared by both descendant steps; a null name accepts each key.
    Matches descend(const Matches& current, const std::string* name) {
        Matches next;
        for (const Match<Model>& match : current) {
            // A private copy that the walk uses as a stack of keys.
            std::vector<PathKey> location = match.location;
            walk(match.node, location, name, next, 0);
            if (full(next)) break;
        }
        return next;
    }

    // Pre-order; bodies are refused beyond the nesting bound, and the depth check keeps the
    // recursion bounded whatever the tree.
    void walk(Node node, std::vector<PathKey>& location, const std::string* name, Matches& out, std::size_t depth) {
        if (depth > xml::max_nesting) return;
        Model::for_each_child(node, [&](const KeyView& key, Node child) {
            if (full(out)) return false;
            location.push_back(key.owned());
            // The location is copied at this moment, so later pushes and pops do not change a
            // recorded match. A matching node is still walked, so matches nested in it are found
            // too.
            if (!name || key_matches(key, *name)) out.push_back({location, child});
            walk(child, location, name, out, depth + 1);
            // Undoes the push above, so that the next sibling starts from the parent's location
            // again.
            location.pop_back();
            return true;
        });
    }

    Matches apply(const PathPredicate& p, const Matches& current) {
        return std::visit([&](const auto& q) { return filter(q, current); }, p.kind);
    }

    Matches filter(const PathPredicate::Position& q, const Matches& current) {
        std::map<std::vector<PathKey>, std::uint64_t> seen;
        Matches next;
        for (const Match<Model>& match : current) {
            // The parent is the location without its last key. The guard covers an empty location,
            // where stepping back would leave the range.
            const std::vector<PathKey> parent(match.location.begin(), match.location.end() - (match.location.empty() ? 0 : 1));
            // Counts from zero within each group: of three `line` nodes in one order, index 1
            // keeps the second. The counter must advance for skipped nodes as well.
            if (seen[parent]++ == q.index) next.push_back(match);
        }
        return next;
    }

    // Returns the first child whose key matches and stops there, so predicates look at no later
    // child of the same name.
    static std::optional<Node> child_under(Node node, std::string_view name) {
        std::optional<Node> found;
        Model::for_each_child(node, [&](const KeyView& key, Node child) {
            if (!key_matches(key, name)) return true;
            found = child;
            return false;
        });
        return found;
    }

    Matches filter(const PathPredicate::Has& q, const Matches& current) {
        Matches next;
        for (const Match<Model>& match : current) {
            if (child_under(match.node, q.name)) next.push_back(match);
        }
        return next;
    }
    Matches filter(const PathPredicate::Compare& q, const Matches& current) {
        Matches next;
        for (const Match<Model>& match : current) {
            const auto child = child_under(match.node, q.name);
            // A node without the child fails both forms. For `[@type!='a']` a type of b gives
            // false != true and is kept, while a missing type is dropped.
            if (child && (Model::text_of(*child) == q.value) != q.negated) next.push_back(match);
        }
        return next;
    }
    Matches filter(const PathPredicate::Any&, const Matches& current) { return current; }
};

// Decides from the path alone whether the answer is a list, so its shape does not change with the
// data. The first Position or `[*]` settles it: `//line[1]` is a single value and `/order/line[*]`
// a list. Without either, a wildcard or descendant step makes it a list; Has and Compare
// predicates have no say.
bool is_list_result(const PathExpr& expr) {
    bool widening = false;
    for (const PathSegment& segment : expr.segments) {
        if (const auto* p = std::get_if<PathPredicate>(&segment.kind)) {
            if (std::holds_alternative<PathPredicate::Position>(p->kind)) return false;
            if (std::holds_alternative<PathPredicate::Any>(p->kind)) return true;
        } else if (!std::holds_alternative<PathSegment::Child>(segment.kind) &&
                   !std::holds_alternative<PathSegment::Index>(segment.kind)) {
            widening = true;
        }
    }
    return widening;
}

bool is_identifier(std::string_view key) {
    const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
    return !key.empty() && start(key.front()) &&
           std::all_of(key.begin(), key.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

// Runs one path against one tree. A blank path means the whole document, and a leading slash,
// after any white space, chooses XPath over the dotted notation.
template <class Model>
Selection select_in(typename Model::Node root, std::string_view path) {
    if (trim_unicode(path).empty()) return Selected{Model::text_of(root), Model::is_string(root)};
    const bool xpath = trim_unicode_start(path).starts_with('/');
    PathResult<PathExpr> parsed = xpath ? parse_xpath(path) : parse_jsonpath(path);
    if (auto* error = std::get_if<PathError>(&parsed)) return SelectError{std::move(*error)};
    const PathExpr& expr = std::get<PathExpr>(parsed);
    const auto matches = Evaluator<Model>().run(expr, root);
    if (is_list_result(expr)) {
        Json list = Json::array();
        for (const auto& match : matches) list.push_back(Model::to_json(match.node));
        // A list is returned as JSON text even when it is empty, so no matches give `[]` here and
        // not the absent result below.
        return Selected{compact(list), false};
    }
    // For a single-value path, finding nothing is an ordinary result and not an error.
    if (matches.empty()) return std::optional<Selected>();
    if (matches.size() == 1) return Selected{Model::text_of(matches.front().node), Model::is_string(matches.front().node)};

    SelectError::Ambiguous ambiguous{expr.source, matches.size(), {}, {}};
    // At most three locations are shown; the full count is kept separately for the message.
    for (std::size_t i = 0; i < matches.size() && i < 3; ++i) ambiguous.shown.push_back(location_to_string(matches[i].location));
    std::vector<std::string> unique = ambiguous.shown;
    for (std::size_t i = 0; i < unique.size(); ++i) {
        // Counts in the unchanged list while writing to the copy; otherwise the first renamed
        // entry would make its twin look unique. Two matches at order.line become "order.line #1"
        // and "order.line #2".
        if (std::count(ambiguous.shown.begin(), ambiguous.shown.end(), ambiguous.shown[i]) > 1) {
            unique[i] = fmt::format("{} #{}", ambiguous.shown[i], i + 1);
        }
    }
    ambiguous.shown = std::move(unique);
    ambiguous.hint = xpath ? "add `[1]` to pick one, or `[*]` to take them all"
                           : fmt::format("a dotted path cannot pick one of several sibling nodes in {}; write it as "
                                         "XPath instead — `/order/line[1]/@sku` for the first, `/order/line[*]/@sku` "
                                         "for all",
                                         Model::kind);
    return SelectError{std::move(ambiguous)};
}

}  // namespace

// Scans the raw text without parsing it, so it can run ahead of the parser. With limit 1, `[[1]]`
// is reported at its second bracket. Brackets inside strings do not count.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so a `\"` does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string SelectError::display() const {
    struct Visitor {
        std::string operator()(const PathError& e) const { return e.display(); }
        std::string operator()(const Body& e) const { return e.message; }
        std::string operator()(const Ambiguous& e) const {
            std::string shown = fmt::format("{}", fmt::join(e.shown, ", "));
            // With five matches and three shown, this adds ", and 2 more".
            if (e.count > e.shown.size()) shown += fmt::format(", and {} more", e.count - e.shown.size());
            return fmt::format("path '{}' matched {} nodes ({}) — {}", e.path, e.count, shown, e.hint);
        }
    };
    return std::visit(Visitor{}, kind);
}

schema::Result<Document> parse_document(std::string_view body) {
    // No JSON text starts with `<`, so such a body skips the JSON pass and its depth scan.
    if (trim_unicode_start(body).starts_with('<')) {
        auto parsed = xml::parse_xml(body);
        if (!parsed) return Error::format("not XML ({})", parsed.error().message);
        return Document{std::move(*parsed)};
    }
    // Must run before the JSON parse, so that text beyond the limit is refused without building a
    // tree from it.
    if (nests_deeper_than(body, max_json_nesting)) {
        return Error::format("not JSON (the body nests deeper than {} levels)", max_json_nesting);
    }
    auto parsed = schema::parse_json_text(body, "");
    if (!parsed) return Error::format("not JSON ({})", parsed.error().message);
    return Document{std::move(*parsed)};
}

const schema::Result<Document>& ParsedBody::document() const {
    // Parses on the first call and keeps the outcome, failures included, so asking for many paths
    // costs one parse. The returned reference points into this object.
    if (!document_) document_.emplace(parse_document(body_));
    return *document_;
}

Selection select(const Document& document, std::string_view path) {
    if (const auto* json = std::get_if<Json>(&document.root)) return select_in<JsonModel>(json, path);
    // The remaining alternative is XML, and the path starts at the document's root element: its
    // children, not the element itself, are what the first step looks at.
    return select_in<XmlModel>(std::get<xml::XmlDocument>(document.root).root(), path);
}

// Parses the body anew on each call; for several paths on one body, parse once and use select. A
// parse failure comes back as a Body error, apart from errors in the path.
Selection select_from_body(std::string_view body, std::string_view path) {
    auto document = parse_document(body);
    if (!document) return SelectError{SelectError::Body{document.error().message}};
    return select(*document, path);
}

// Writes a location in dotted notation: keys order, lines, index 0 and `unit price` give
// `order.lines[0]['unit price']`.
std::string location_to_string(const std::vector<PathKey>& location) {
    std::string out;
    for (const PathKey& key : location) {
        if (key.is_index) {
            out += fmt::format("[{}]", key.index);
        } else if (out.empty()) {
            // The first key is written bare whatever it contains, since no dot or bracket is
            // needed before it.
            out += key.key;
        } else if (is_identifier(key.key)) {
            out += "." + key.key;
        } else {
            out += fmt::format("['{}']", key.key);
        }
    }
    return out;
}

}  // namespace morvane::engine::path
