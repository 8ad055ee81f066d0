/*
 * Builds, searches, edits and compares YAML value trees, and turns YAML text into one. Parsing
 * first takes a direct run over libyaml's events; when that run gives up, the text is parsed again
 * into raw nodes, which TreeBuilder copies into a tree or answers with a located error. Both roads
 * resolve scalars through scalar_of and judge repeated keys by the tree's operator==, so a change
 * to either rule reaches both. Mapping entries stay in a vector in the order they were added.
 */
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "yaml_parser.hpp"

#include "morvane/schema/detail/messages.hpp"
#include "morvane/schema/detail/yaml_raw.hpp"
#include "morvane/schema/yaml.hpp"

namespace morvane::schema {

YamlValue YamlValue::boolean(bool b) {
    YamlValue v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    return v;
}
YamlValue YamlValue::pos_int(std::uint64_t n) {
    YamlValue v;
    v.kind_ = Kind::Number;
    v.number_type_ = NumberType::PosInt;
    v.pos_ = n;
    return v;
}
// The sign is not checked here. It matters to callers because operator== compares number types
// first: neg_int(5) and pos_int(5) are different values.
YamlValue YamlValue::neg_int(std::int64_t n) {
    YamlValue v;
    v.kind_ = Kind::Number;
    v.number_type_ = NumberType::NegInt;
    v.neg_ = n;
    return v;
}
YamlValue YamlValue::floating(double d) {
    YamlValue v;
    v.kind_ = Kind::Number;
    v.number_type_ = NumberType::Float;
    v.float_ = d;
    return v;
}
YamlValue YamlValue::string(std::string s) {
    YamlValue v;
    v.kind_ = Kind::String;
    v.text_ = std::move(s);
    return v;
}
YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
    YamlValue v;
    v.kind_ = Kind::Sequence;
    v.items_ = std::move(items);
    return v;
}
YamlValue YamlValue::mapping(std::vector<YamlEntry> entries) {
    YamlValue v;
    v.kind_ = Kind::Mapping;
    v.entries_ = std::move(entries);
    return v;
}
// A tagged value borrows the fields of other kinds: the tag sits in text_, where a string keeps
// its text, and the wrapped value is the single element of items_. Code reading either field must
// look at kind_ first.
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
    YamlValue v;
    v.kind_ = Kind::Tagged;
    v.text_ = std::move(tag);
    v.items_.push_back(std::move(value));
    return v;
}

// Integers beyond 2^53 may be rounded, since a double cannot hold each of them exactly.
double YamlValue::as_double() const {
    switch (number_type_) {
        case NumberType::PosInt: return static_cast<double>(pos_);
        case NumberType::NegInt: return static_cast<double>(neg_);
        case NumberType::Float: break;
    }
    return float_;
}

// Scans from the front and returns the first match. Only string keys are considered, so find("1")
// does not match an entry whose key is the number 1. The pointer refers into entries_ and may
// dangle after set appends or erase removes an entry.
const YamlValue* YamlValue::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.key.is_string() && e.key.as_string() == key) return &e.value;
    return nullptr;
}
YamlValue* YamlValue::find(std::string_view key) {
    // The cast to const selects the other overload; without it this function would call itself
    // endlessly. Removing const again is allowed because this object is not const.
    return const_cast<YamlValue*>(static_cast<const YamlValue&>(*this).find(key));
}
// A present key keeps its place and only its value changes; a new one goes to the end. kind_ is
// left as it is, so this is meant for a value that is already a mapping.
void YamlValue::set(std::string_view key, YamlValue value) {
    if (YamlValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.push_back({YamlValue::string(std::string(key)), std::move(value)});
}
bool YamlValue::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key.is_string() && it->key.as_string() == key) {
            // Later entries move down one place, keeping their order. The iterator is invalid
            // after this call, so the loop must end here.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// Order counts in mappings: {a: 1, b: 2} differs from {b: 2, a: 1}. Numbers of different types are
// unequal even when their amounts agree, so the integer 1 is not 1.0.
bool YamlValue::operator==(const YamlValue& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return bool_ == o.bool_;
        case Kind::Number:
            if (number_type_ != o.number_type_) return false;
            if (number_type_ == NumberType::PosInt) return pos_ == o.pos_;
            if (number_type_ == NumberType::NegInt) return neg_ == o.neg_;
            // The second half makes NaN equal to NaN, which plain == denies. Without it a mapping
            // could hold two .nan keys and no duplicate would be reported.
            return float_ == o.float_ || (float_ != float_ && o.float_ != o.float_);
        case Kind::String: return text_ == o.text_;
        case Kind::Sequence: return items_ == o.items_;
        case Kind::Mapping: return entries_ == o.entries_;
        case Kind::Tagged: return text_ == o.text_ && items_ == o.items_;
    }
    return false;
}

namespace {

using detail::Mark;
using detail::PlainScalar;
using detail::PlainType;
using detail::RawKind;
using detail::RawNode;

YamlValue value_of(const detail::PlainScalar& p, const std::string& text) {
    switch (p.type) {
        case PlainType::Null: return YamlValue::null();
        case PlainType::Bool: return YamlValue::boolean(p.boolean);
        case PlainType::Int:
            // The subtraction is unsigned and wraps: magnitude 5 becomes 2^64 - 5, which converts
            // to -5. This also reaches the lowest value, as magnitude 2^63 converts to -2^63,
            // where negating a signed number would overflow.
            if (p.negative) return YamlValue::neg_int(static_cast<std::int64_t>(0 - p.magnitude));
            return YamlValue::pos_int(p.magnitude);
        case PlainType::Float: return YamlValue::floating(p.number);
        case PlainType::String: break;
    }
    return YamlValue::string(text);
}

// Decides what type a scalar has. A default PlainScalar stands for a string, so each empty return
// below means that the text is kept as written.
PlainScalar scalar_of(std::string_view tag, detail::ScalarStyle style, std::string_view text) {
    using detail::core_tag_prefix;
    using detail::resolve_plain;
    using detail::ScalarStyle;
    // The style is not consulted under a core tag, so a quoted "12" tagged as int still becomes a
    // number. Text that does not fit its tag, such as int on abc, falls back to a string instead
    // of failing. An integer under float passes and stays an integer.
    if (tag.starts_with(core_tag_prefix)) {
        std::string_view core = tag.substr(core_tag_prefix.size());
        if (core == "str") return {};
        PlainScalar p = resolve_plain(text);
        bool fits = (core == "null" && p.type == PlainType::Null) || (core == "bool" && p.type == PlainType::Bool) ||
                    (core == "int" && p.type == PlainType::Int) ||
                    (core == "float" && (p.type == PlainType::Int || p.type == PlainType::Float));
        return fits ? p : PlainScalar{};
    }
    // Quoted and block scalars are strings, and so is one with the bare tag "!". A custom tag does
    // not stop resolution: a plain 5 under !x becomes the number 5 inside a tagged value.
    if (style != ScalarStyle::Plain || tag == "!") return {};
    return resolve_plain(text);
}

// Core tags and "!" only steer how a scalar resolves and leave no trace in the tree; other tags
// are kept as a Tagged wrapper.
bool custom(std::string_view tag) { return !tag.empty() && tag != "!" && !tag.starts_with(detail::core_tag_prefix); }

// A scalar as a tree value, a custom tag kept around it; the text is moved in when it is one.
YamlValue scalar_tree_value(std::string_view tag, detail::ScalarStyle style, std::string text) {
    // Must come before the next statement, which may move the text away while this call reads it
    // through a view.
    const PlainScalar p = scalar_of(tag, style, text);
    YamlValue v = p.type == PlainType::String ? YamlValue::string(std::move(text)) : value_of(p, text);
    if (custom(tag)) return YamlValue::tagged(std::string(tag), std::move(v));
    return v;
}

}  // namespace

namespace detail {

PlainScalar read_scalar(const RawNode& n) { return scalar_of(n.tag, n.style, n.text); }

bool is_custom_tag(const std::string& tag) { return custom(tag); }

// Passes a copy of the text, so the node stays whole. TreeBuilder relies on that, since several
// aliases may lead to the same node.
YamlValue scalar_value(const RawNode& n) { return scalar_tree_value(n.tag, n.style, n.text); }

}  // namespace detail

namespace {

using detail::is_custom_tag;
using detail::scalar_value;

std::string duplicate_entry(const YamlValue& key) {
    switch (key.kind()) {
        case YamlValue::Kind::String: return "duplicate entry with key " + detail::escaped(key.as_string());
        case YamlValue::Kind::Null: return "duplicate entry with null key";
        case YamlValue::Kind::Bool: return fmt::format("duplicate entry with key `{}`", key.as_bool());
        case YamlValue::Kind::Number:
            switch (key.number_type()) {
                case YamlValue::NumberType::PosInt: return fmt::format("duplicate entry with key {}", key.as_pos_int());
                case YamlValue::NumberType::NegInt: return fmt::format("duplicate entry with key {}", key.as_neg_int());
                case YamlValue::NumberType::Float:
                    return fmt::format("duplicate entry with key {}", detail::float_text(key.as_double()));
            }
            break;
        default: break;
    }
    // Sequences, mappings and tagged values used as keys end up here, with a message that does not
    // show the key.
    return "duplicate entry in YAML map";
}

// Copies raw nodes into a tree by recursion. An alias is replaced by a full copy of its target, so
// a node used three times appears three times in the result.
struct TreeBuilder {
    Result<void> build(const RawNode* n, unsigned depth, YamlValue& out) {
        if (n->kind == RawKind::Alias) n = n->target;
        if (n->kind == RawKind::Scalar) {
            out = scalar_value(*n);
            return {};
        }
        // Scalars have already returned, so the limit applies to collections alone: the root has
        // depth 0, and a collection at depth max_nesting is refused. The bound also ends the
        // recursion should alias targets form a cycle.
        if (depth >= detail::max_nesting) return Error(detail::locate("", "recursion limit exceeded", n->mark));
        YamlValue v;
        if (n->kind == RawKind::Sequence) {
            std::vector<YamlValue> items(n->items.size());
            for (size_t i = 0; i < items.size(); ++i)
                if (auto r = build(n->items[i], depth + 1, items[i]); !r) return r;
            v = YamlValue::sequence(std::move(items));
        } else {
            // Sized once and not grown afterwards, because string_keys holds views into the keys
            // stored here; a reallocation could leave those views dangling.
            std::vector<YamlEntry> entries(n->entries.size());
            std::unordered_set<std::string_view> string_keys;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (auto r = build(n->entries[i].first, depth + 1, entries[i].key); !r) return r;
                const YamlValue& key = entries[i].key;
                bool repeated = false;
                // Large mappings look string keys up in a set to avoid comparing each pair. Other
                // keys are still compared with their predecessors. The two groups need no
                // cross-check, as values of different kinds are never equal.
                if (key.is_string() && entries.size() > detail::small_mapping) {
                    repeated = !string_keys.insert(key.as_string()).second;
                } else {
                    for (size_t j = 0; j < i && !repeated; ++j) repeated = entries[j].key == key;
                }
                // Tested before the value is built, so a repeated key is reported ahead of an
                // error inside its value. The mark is that of the mapping, not of the key.
                if (repeated) return Error(detail::locate("", duplicate_entry(key), n->mark));
                if (auto r = build(n->entries[i].second, depth + 1, entries[i].value); !r) return r;
            }
            v = YamlValue::mapping(std::move(entries));
        }
        out = is_custom_tag(n->tag) ? YamlValue::tagged(n->tag, std::move(v)) : std::move(v);
        return {};
    }
};

// Whether a mapping holds one key twice, by the tree's own comparison.
bool repeats_a_key(const std::vector<YamlEntry>& entries) {
    if (entries.size() > detail::small_mapping) {
        std::unordered_set<std::string_view> string_keys;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const YamlValue& key = entries[i].key;
            if (key.is_string()) {
                if (!string_keys.insert(key.as_string()).second) return true;
                continue;
            }
            for (std::size_t j = 0; j < i; ++j)
                if (entries[j].key == key) return true;
        }
        return false;
    }
    // Small mappings compare each pair and allocate nothing: four entries take at most 6
    // comparisons.
    for (std::size_t i = 1; i < entries.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (entries[j].key == entries[i].key) return true;
    return false;
}

// The tree straight from the parse events, for the common document without aliases, whose raw
// nodes would only be copied into the tree: building both took most of a collection's load.
// False wherever the raw road could fail or would expand an alias; that road then says why,
// and bounds what aliases expand to.
bool tree_from_events(std::string_view text, YamlValue& root) {
    // The values of every open collection wait on one stack, its keys and values in turn for
    // a mapping, and go to a vector of their exact size when it ends: growing a vector for
    // each collection cost a large document most of its allocations.
    struct Open {
        bool sequence;
        std::string tag;
        std::size_t first;  // where its values begin on `values`
    };
    detail::Parser p(text);
    std::vector<Open> stack;
    std::vector<YamlValue> values;
    int documents = 0;
    // A finished value goes to the collection now on top or, when none is open, becomes the root.
    // A collection that ends must therefore leave the stack before it is attached.
    auto attach = [&](YamlValue value) {
        if (stack.empty()) root = std::move(value);
        else values.push_back(std::move(value));
    };
    // libyaml gives a null pointer for an absent tag, from which a string_view must not be built.
    auto text_of = [](const yaml_char_t* t) {
        return t ? std::string_view(reinterpret_cast<const char*>(t)) : std::string_view();
    };
    for (;;) {
        detail::Event e;
        if (!yaml_parser_parse(&p.parser, &e.event)) return false;
        const yaml_event_t& ev = e.event;
        switch (ev.type) {
            case YAML_STREAM_END_EVENT: return true;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) return false;
                break;
            case YAML_ALIAS_EVENT: return false;
            case YAML_SCALAR_EVENT:
                // The length is passed along because a scalar may contain a zero byte, at which a
                // plain C string would be cut.
                attach(scalar_tree_value(
                    text_of(ev.data.scalar.tag), detail::style_of(ev.data.scalar.style),
                    std::string(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length)));
                break;
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // The stack size here equals the depth TreeBuilder would give this collection, so
                // both roads refuse at the same nesting.
                if (stack.size() >= detail::max_nesting) return false;
                const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
                stack.push_back({sequence,
                                 std::string(text_of(sequence ? ev.data.sequence_start.tag : ev.data.mapping_start.tag)),
                                 values.size()});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // For a: [1, 2] the mapping opens at 0 and puts "a" there; the sequence opens at 1
                // and adds 1 and 2. At its end the values from 1 on become one sequence, which
                // takes position 1, and the mapping then finds its pair at 0 and 1.
                Open done = std::move(stack.back());
                stack.pop_back();
                const auto first = values.begin() + static_cast<std::ptrdiff_t>(done.first);
                YamlValue v;
                if (done.sequence) {
                    v = YamlValue::sequence(
                        std::vector<YamlValue>(std::make_move_iterator(first), std::make_move_iterator(values.end())));
                } else {
                    std::vector<YamlEntry> entries;
                    entries.reserve(static_cast<std::size_t>(values.end() - first) / 2);
                    for (auto it = first; it + 1 < values.end(); it += 2)
                        entries.push_back({std::move(*it), std::move(*(it + 1))});
                    // The entries have been moved out by now, which does no harm: the other road
                    // starts again from the text.
                    if (repeats_a_key(entries)) return false;
                    v = YamlValue::mapping(std::move(entries));
                }
                // Drops the moved-from values before attach pushes the result, so that it lands
                // where the collection began.
                values.erase(first, values.end());
                attach(custom(done.tag) ? YamlValue::tagged(std::move(done.tag), std::move(v)) : std::move(v));
                break;
            }
            default: break;
        }
    }
}

}  // namespace

Result<YamlValue> parse_yaml_tree(std::string_view text) {
    // This root lives only in the if statement, so a half-built tree is discarded when the events
    // give up.
    if (YamlValue root; tree_from_events(text, root)) return root;
    detail::RawDocument doc;
    if (auto r = detail::parse_raw(text, doc); !r) return r.error();
    // Text without any content is a null value, not an error.
    if (!doc.root) return YamlValue::null();
    YamlValue root;
    if (auto r = TreeBuilder{}.build(doc.root, 0, root); !r) return r.error();
    return root;
}

}  // namespace morvane::schema
