/*
 * Checks a JSON value against a JSON Schema, in OpenAPI's forms too, and either lists the
 * shortfalls as sentences or only decides whether it fits. `check` is the recursive step: it
 * guards budget, depth and cycles, then `keywords` applies the reference, the type, the rules for
 * the value's kind and the combinators, which call `check` again. A null problem list means the
 * first shortfall decides; with a list, checking goes on to gather more. One Checker shares its
 * step budget, remembered verdicts and compiled patterns across the whole run. Once the budget is
 * spent further checks pass, so `cut` has to be asked afterwards.
 */
#include "morvane/engine/spec/schema_check.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "morvane/engine/chain/predicates.hpp"
#include "spec/json_access.hpp"
#include "spec/schema_formats.hpp"

namespace morvane::engine::spec {

namespace schema_check {

namespace {

using schema::Json;
using namespace detail;

// An enumeration is named in a problem with at most this many of its values.
constexpr std::size_t listed_values = 10;
// References chained longer than this are taken for a cycle when a label is made.
constexpr int max_label_hops = 16;

// The empty path stands for the root value, which has no name to quote.
std::string where(const std::string& path) { return path.empty() ? std::string("the body") : chain::quoted_form(path); }

// At the root the name stands alone, so `name` under an empty path is `name`, and under `user` it
// is `user.name`.
std::string child_path(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// Indexes count from 0: the first item of `tags` is `tags[0]`, and the first item of a root array
// is `[0]`.
std::string item_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

std::string number_text(const Json& number) { return number.dump(); }

// Needs a number, since `get<double>` throws for other kinds. 3.0 is integral and 3.5 is not; the
// finite test is there because truncating infinity gives infinity back.
bool is_integral(const Json& value) {
    if (value.is_number_integer()) return true;
    const double number = value.get<double>();
    return std::isfinite(number) && std::trunc(number) == number;
}

bool has_type(const Json& value, std::string_view type) {
    if (type == "null") return value.is_null();
    if (type == "boolean") return value.is_boolean();
    if (type == "number") return value.is_number();
    if (type == "integer") return value.is_number() && is_integral(value);
    if (type == "string") return value.is_string();
    if (type == "array") return value.is_array();
    if (type == "object") return value.is_object();
    // An unknown type name admits no value at all, so a schema listing only such names refuses
    // everything.
    return false;
}

// Numbers are equal by value, whatever form they were written in; object members in any order.
bool same_value(const Json& a, const Json& b) {
    // Must come before the type comparison: the library gives 1 and 1.0 different types, though
    // they are equal here. Comparing as doubles also makes integers equal when they round to the
    // same double.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // The sizes are already equal, so finding each member of `a` in `b` is enough and no
        // second pass the other way is needed.
        for (const auto& [key, member_value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !same_value(member_value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// One text per value such that equal values (as `same_value` has it) give equal texts.
void canonical(const Json& value, std::string& out) {
    if (value.is_number()) {
        const double number = value.get<double>();
        // Both 1 and 1.0 print as 1. Negative zero equals zero but would print with its sign, so
        // it is replaced by plain zero first.
        out += fmt::format("{}", number == 0 ? 0.0 : number);
    } else if (value.is_array()) {
        out += '[';
        for (const Json& item : value) {
            canonical(item, out);
            // The comma after the last item is harmless, as the text is compared and not parsed:
            // an object with b = 1 and a = [2] becomes {"a":[2,],"b":1,}.
            out += ',';
        }
        out += ']';
    } else if (value.is_object()) {
        std::vector<const std::string*> keys;
        for (const auto& [key, member_value] : value.items()) keys.push_back(&key);
        // Sorting by name removes the order in which members were written, which `same_value`
        // ignores as well.
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        out += '{';
        for (const std::string* key : keys) {
            // Dumping the key quotes and escapes it, so a key holding a colon or a brace cannot be
            // mistaken for structure.
            out += Json(*key).dump();
            out += ':';
            canonical(value.at(*key), out);
            out += ',';
        }
        out += '}';
    } else {
        // Strings keep their quotes here, which keeps the text "1" apart from the number 1.
        out += value.dump();
    }
}

// Counts the bytes that do not continue a UTF-8 character, that is, those whose top two bits are
// not 10. The two bytes C3 A9 of é count once.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A keyword of the wrong kind is treated as absent, so a boolean `exclusiveMinimum` gives no bound
// here.
std::optional<double> number_member(const Json& schema, std::string_view key) {
    const Json* found = member(schema, key);
    if (!found || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

std::optional<std::size_t> count_member(const Json& schema, std::string_view key) {
    auto number = number_member(schema, key);
    // A negative count asks nothing, which also keeps it out of the unsigned cast. 2.0 is read as
    // 2, and a fraction is dropped.
    if (!number || *number < 0) return std::nullopt;
    return static_cast<std::size_t>(*number);
}

// `#/components/schemas/Pet` gives `Pet`; a reference without a slash is returned whole.
std::string reference_name(std::string_view reference) {
    const std::size_t slash = reference.rfind('/');
    return std::string(slash == std::string_view::npos ? reference : reference.substr(slash + 1));
}

std::string values_text(const Json& values) {
    std::vector<std::string> texts;
    for (const Json& value : values) {
        if (texts.size() == listed_values) break;
        texts.push_back(value.dump());
    }
    std::string text = fmt::format("{}", fmt::join(texts, ", "));
    // With 12 values the first 10 are written out, followed by " and 2 more".
    if (values.size() > listed_values) text += fmt::format(" and {} more", values.size() - listed_values);
    return text;
}

// The types a schema lists, with null when OpenAPI 3.0's nullable adds it to a type.
std::vector<std::string_view> types_of(const Json& schema) {
    // The views point into the schema's own strings, so they hold only while it does. An empty
    // result means that any type is allowed, not that none is.
    std::vector<std::string_view> types;
    const Json* type = member(schema, "type");
    if (!type) return types;
    if (type->is_string()) types.emplace_back(type->get_ref<const std::string&>());
    if (type->is_array()) {
        for (const Json& item : *type) {
            if (item.is_string()) types.emplace_back(item.get_ref<const std::string&>());
        }
    }
    if (!types.empty() && bool_member(schema, "nullable")) types.emplace_back("null");
    return types;
}

// What a problem calls the kind of value a schema asks for.
std::string label_of(const Json& document, const Json* schema, int hops = 0) {
    if (!schema || !schema->is_object()) return "any value";
    if (auto reference = text_member(*schema, "$ref")) {
        // A finite document can loop only through references, so the limit is tested here alone,
        // though every nested label counts toward it.
        const Json* target = hops < max_label_hops ? find_ref(document, *reference) : nullptr;
        std::string inner = target ? label_of(document, target, hops + 1) : "object";
        // An object is better known by its name, so a reference to an object schema reads `Pet`,
        // while one to a string schema reads `string`. A target that is not found, or lies past
        // the limit, counts as an object and is named too.
        return inner == "object" ? reference_name(*reference) : inner;
    }
    // Comes before the type because the allowed values say more than `string` does.
    if (const Json* values = list_member(*schema, "enum")) return "enum: " + values_text(*values);
    if (const Json* constant = member(*schema, "const")) return "enum: " + constant->dump();
    std::vector<std::string> types;
    for (std::string_view type : types_of(*schema)) {
        // Null is left out of the label, so a nullable string is simply called `string`.
        if (type != "null") types.emplace_back(type);
    }
    if (types.size() > 1) return fmt::format("one of: {}", fmt::join(types, " | "));
    if (types.size() == 1) {
        if (types.front() == "array") {
            const Json* items = member(*schema, "items");
            return "array of " + (items ? label_of(document, items, hops + 1) : std::string("any value"));
        }
        if (auto format = text_member(*schema, "format")) return fmt::format("{} ({})", types.front(), *format);
        return types.front();
    }
    if (member(*schema, "properties")) return "object";
    // An `allOf` of one part is commonly a wrapper around a reference, so that part's label serves
    // for the whole.
    if (const Json* all = list_member(*schema, "allOf"); all && all->size() == 1) {
        return label_of(document, &all->front(), hops + 1);
    }
    for (const char* key : {"oneOf", "anyOf"}) {
        if (const Json* list = list_member(*schema, key)) {
            std::vector<std::string> labels;
            for (const Json& alternative : *list) labels.push_back(label_of(document, &alternative, hops + 1));
            return fmt::format("one of: {}", fmt::join(labels, " | "));
        }
    }
    return "any value";
}

// The standard library has no hash for pairs. Multiplying one half makes the hash depend on which
// address is the schema and which the value.
struct PairHash {
    std::size_t operator()(const std::pair<const Json*, const Json*>& key) const {
        return std::hash<const void*>()(key.first) * 31 + std::hash<const void*>()(key.second);
    }
};

using Problems = std::vector<std::string>;
// The properties objects of the schemas a combinator's member sits in, outermost first: a
// requirement written in a member names their properties too.
using Around = std::vector<const Json*>;

// Holds the state of one run. Verdicts and open checks are keyed by the addresses of schema and
// value, so the document and the checked value must stay alive and unmoved while the Checker is in
// use. The path is not part of that key, as it only shapes the sentences.
class Checker {
public:
    Checker(const Json& document, ExampleFor side, std::size_t steps) : document_(document), side_(side), steps_left_(steps) {}

    // Whether `value` fits `schema`; with `out`, why not, one sentence per shortfall.
    bool check(const Json& schema, const Json& value, const std::string& path, const Around& around, Problems* out) {
        // A schema can be a bare true or false, admitting everything or nothing. This is decided
        // before the budget is looked at, since it costs no work.
        if (schema.is_boolean()) {
            if (!schema.get<bool>()) say(out, fmt::format("{} is not allowed by the spec", where(path)));
            return schema.get<bool>();
        }
        // A schema of another kind asks nothing. After a cut each further check passes at once, so
        // the recursion unwinds quickly.
        if (!schema.is_object() || cut_) return true;
        // A full list takes no more sentences: the rest of the check only decides.
        if (out && out->size() >= max_check_problems) {
            more_ = more_ || out == top_;
            out = nullptr;
        }
        if (steps_left_ == 0 || depth_ >= max_check_depth) {
            cut_ = true;
            return true;
        }
        --steps_left_;
        const std::pair key{&schema, &value};
        // A remembered verdict carries no sentences, so it can only answer a caller that wants
        // none.
        if (!out) {
            if (auto known = verdicts_.find(key); known != verdicts_.end()) return known->second;
        }
        // A schema met again at the same value through references adds nothing on the way round.
        if (!open_.insert(key).second) return true;
        ++depth_;
        const bool fits = keywords(schema, value, path, around, out);
        --depth_;
        // The pair is open only while its own keywords run, so a later alternative that leads to
        // the same schema and value is checked properly.
        open_.erase(key);
        // After a cut a pass may only mean "not looked at", so such results are not kept.
        if (!out && !cut_) verdicts_.emplace(key, fits);
        return fits;
    }

    bool cut() const { return cut_; }
    // Whether the list `top` was full before every shortfall was said.
    bool more(const Problems& top) const { return more_ && &top == top_; }
    // Has to be called before the check: only the list named here can set the mark that `more`
    // reports, not the lists gathered for single alternatives.
    void list_into(Problems& top) { top_ = &top; }
    std::size_t steps_left() const { return steps_left_; }

private:
    void say(Problems* out, std::string problem) {
        if (!out) return;
        if (out->size() >= max_check_problems) {
            more_ = more_ || out == top_;
            return;
        }
        // The same rule can be reached twice, for instance through a reference and through an
        // `allOf` part, and its sentence is kept once.
        if (std::find(out->begin(), out->end(), problem) == out->end()) out->push_back(std::move(problem));
    }

    // Charges work that is not one schema application (members looked up, items compared).
    void charge(std::size_t work) { steps_left_ -= std::min(steps_left_, work); }

    // Applies one schema object to one value. The order matters: null under `nullable` passes
    // outright, a wrong type ends the check, and only then do the rules for the value's kind have
    // a meaning.
    bool keywords(const Json& schema, const Json& value, const std::string& path, const Around& around, Problems* out) {
        bool fits = true;
        // Without `out` the first shortfall decides.
        auto failed = [&] {
            // Changes the result as a side effect, so it stands last in the conditions below and
            // runs only when a rule has failed. It returns true when the caller should stop.
            fits = false;
            return !out;
        };
        // OpenAPI 3.0's nullable admits null beside whatever the rest of the schema allows, typed or
        // not, as the mock's reference reads it (a nullable anyOf of references is common).
        if (value.is_null() && bool_member(schema, "nullable")) return true;
        // The target is checked in addition to the keywords beside the reference, not in their
        // place. It gets no surrounding properties, because it stands on its own; a reference that
        // is not found asks nothing.
        if (auto reference = text_member(schema, "$ref")) {
            if (const Json* target = find_ref(document_, *reference)) {
                if (!check(*target, value, path, {}, out) && failed()) return false;
            }
        }
        const auto types = types_of(schema);
        if (!types.empty() && std::none_of(types.begin(), types.end(), [&](std::string_view type) { return has_type(value, type); })) {
            say(out, fmt::format("{} is {} in the spec, got {}", where(path), label_of(document_, &schema),
                                 value.type_name()));
            // The value's other rules are those of a kind it is not.
            return false;
        }
        if (const Json* values = list_member(schema, "enum")) {
            // A charge stops at zero and does not end the work under way; an empty budget takes
            // effect at the next call of `check`.
            charge(values->size());
            if (std::none_of(values->begin(), values->end(), [&](const Json& allowed) { return same_value(allowed, value); })) {
                say(out, fmt::format("{} is not one of the values the spec allows: {}", where(path), values_text(*values)));
                if (failed()) return false;
            }
        }
        if (const Json* constant = member(schema, "const"); constant && !same_value(*constant, value)) {
            say(out, fmt::format("{} must be {}", where(path), constant->dump()));
            if (failed()) return false;
        }
        // Each group runs only for its own kind of value, so `minLength` beside a number asks
        // nothing of it.
        if (value.is_number() && !number_rules(schema, value, path, out) && failed()) return false;
        if (value.is_string() && !string_rules(schema, value.get_ref<const std::string&>(), path, out) && failed())
            return false;
        if (value.is_array() && !array_rules(schema, value, path, out) && failed()) return false;
        if (value.is_object() && !object_rules(schema, value, path, around, out) && failed()) return false;
        if (!combinators(schema, value, path, around, out) && failed()) return false;
        return fits;
    }

    bool number_rules(const Json& schema, const Json& value, const std::string& path, Problems* out) {
        const double number = value.get<double>();
        bool fits = true;
        // `schema.at(key)` throws on a missing key, so `rule` may only be called with a keyword
        // that was just read from this schema. Taking the bound from there words it as the spec
        // does.
        auto rule = [&](bool holds, std::string_view wording, const char* key) {
            if (holds) return;
            say(out, fmt::format("{} must be {} {}", where(path), wording, number_text(schema.at(key))));
            fits = false;
        };
        const auto minimum = number_member(schema, "minimum");
        const auto maximum = number_member(schema, "maximum");
        // OpenAPI 3.0 writes an exclusive bound as a flag on `minimum` or `maximum`.
        const bool minimum_exclusive = bool_member(schema, "exclusiveMinimum");
        const bool maximum_exclusive = bool_member(schema, "exclusiveMaximum");
        // With a `minimum` of 5 flagged exclusive, 5 falls short and 5.1 fits; without the flag 5
        // fits as well.
        if (minimum) rule(minimum_exclusive ? number > *minimum : number >= *minimum,
                          minimum_exclusive ? "greater than" : "at least", "minimum");
        if (maximum) rule(maximum_exclusive ? number < *maximum : number <= *maximum,
                          maximum_exclusive ? "less than" : "at most", "maximum");
        // Here the keyword holds the bound itself. `number_member` finds nothing when it is a
        // flag, so one keyword is not read in both forms.
        if (auto bound = number_member(schema, "exclusiveMinimum")) rule(number > *bound, "greater than", "exclusiveMinimum");
        if (auto bound = number_member(schema, "exclusiveMaximum")) rule(number < *bound, "less than", "exclusiveMaximum");
        // A step of zero or less is skipped, which also avoids dividing by zero.
        if (auto step = number_member(schema, "multipleOf"); step && *step > 0) {
            // As JavaScript divides: 0.3 is no multiple of 0.1 there either.
            const double quotient = number / *step;
            // 7.5 by 2.5 gives 3 and fits, while 0.3 by 0.1 gives 2.9999999999999996, which
            // truncates to 2 and fails. The upper limit is needed because doubles that large are
            // all whole, so truncation alone would pass them.
            rule(std::isfinite(quotient) && std::abs(quotient) < 1e21 && std::trunc(quotient) == quotient, "a multiple of",
                 "multipleOf");
        }
        if (auto format = text_member(schema, "format"); format && !formats::number_fits(*format, number)) {
            say(out, fmt::format("{} is not a valid {}", where(path), *format));
            fits = false;
        }
        return fits;
    }

    bool string_rules(const Json& schema, const std::string& text, const std::string& path, Problems* out) {
        bool fits = true;
        const auto min_length = count_member(schema, "minLength");
        const auto max_length = count_member(schema, "maxLength");
        if (min_length || max_length) {
            // Long texts cost extra steps: 640 bytes charge 10, and fewer than 64 charge nothing
            // beyond the step `check` already took.
            charge(text.size() / 64);
            // Lengths are counted in code points, not bytes, so a three-letter word with an accent
            // has length 3.
            const std::size_t length = code_points(text);
            if (min_length && length < *min_length) {
                say(out, fmt::format("{} must be at least {} character(s) long", where(path), *min_length));
                fits = false;
            }
            if (max_length && length > *max_length) {
                say(out, fmt::format("{} must be at most {} character(s) long", where(path), *max_length));
                fits = false;
            }
        }
        if (auto pattern = text_member(schema, "pattern")) {
            charge(text.size() / 64);
            const RE2* expression = expression_of(std::string(*pattern));
            // The pattern may match anywhere in the text, as JSON Schema has it: `a` matches `cat`
            // unless the pattern is anchored.
            if (expression && !RE2::PartialMatch(text, *expression)) {
                say(out, fmt::format("{} does not match the pattern {}", where(path), chain::quoted_form(*pattern)));
                fits = false;
            }
        }
        // A format meant for numbers is not held against a string; `number_rules` deals with
        // those.
        if (auto format = text_member(schema, "format"); format && !formats::is_number_format(*format)) {
            charge(text.size() / 64);
            if (!formats::string_fits(*format, text)) {
                say(out, fmt::format("{} is not a valid {}", where(path), *format));
                fits = false;
            }
        }
        return fits;
    }

    // A pattern RE2 cannot read (a lookaround, a back reference) is not checked.
    const RE2* expression_of(const std::string& pattern) {
        // Each pattern is compiled once per Checker. An unreadable one keeps its empty slot, so it
        // is not tried again and callers get null for it.
        auto [slot, made] = patterns_.try_emplace(pattern);
        if (made) {
            RE2::Options options;
            // RE2 would otherwise log an error for each pattern it cannot read, which is an
            // expected case here.
            options.set_log_errors(false);
            auto expression = std::make_unique<RE2>(pattern, options);
            if (expression->ok()) slot->second = std::move(expression);
        }
        return slot->second.get();
    }

    // minItems and maxItems, or minProperties and maxProperties.
    bool count_rules(const Json& schema, std::size_t count, std::string_view keyword, std::string_view noun,
                     const std::string& path, Problems* out) {
        bool fits = true;
        // The keyword is put together from its ending: `Items` gives `minItems` and `maxItems`,
        // `Properties` the pair for objects.
        if (auto least = count_member(schema, fmt::format("min{}", keyword)); least && count < *least) {
            say(out, fmt::format("{} must hold at least {} {}", where(path), *least, noun));
            fits = false;
        }
        if (auto most = count_member(schema, fmt::format("max{}", keyword)); most && count > *most) {
            say(out, fmt::format("{} must hold at most {} {}", where(path), *most, noun));
            fits = false;
        }
        return fits;
    }

    bool array_rules(const Json& schema, const Json& value, const std::string& path, Problems* out) {
        bool fits = true;
        auto failed = [&] {
            fits = false;
            return !out;
        };
        if (!count_rules(schema, value.size(), "Items", "item(s)", path, out) && failed()) return false;
        if (bool_member(schema, "uniqueItems") && !unique(value)) {
            say(out, fmt::format("{} must not hold the same item twice", where(path)));
            if (failed()) return false;
        }
        const Json* prefix = list_member(schema, "prefixItems");
        // Schemas and items are paired by position up to the shorter list: three prefix schemas
        // over two items check two. A missing item is no shortfall here, as `minItems` is the rule
        // for that.
        const std::size_t prefixed = prefix ? std::min(prefix->size(), value.size()) : 0;
        for (std::size_t i = 0; i < prefixed; ++i) {
            if (!check((*prefix)[i], value[i], item_path(path, i), {}, out) && failed()) return false;
        }
        // Covers the items after the prefix, so `items: false` behind two prefix schemas forbids a
        // third item. A list in this place is passed over.
        if (const Json* items = member(schema, "items"); items && (items->is_object() || items->is_boolean())) {
            for (std::size_t i = prefixed; i < value.size(); ++i) {
                if (!check(*items, value[i], item_path(path, i), {}, out) && failed()) return false;
            }
        }
        if (const Json* contains = member(schema, "contains")) {
            // Without `minContains` one matching item is needed; with 0 an array holding none is
            // accepted.
            const std::size_t least = count_member(schema, "minContains").value_or(1);
            const auto most = count_member(schema, "maxContains");
            std::size_t found = 0;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Checked without a list, because an item that does not match is no problem in
                // itself; only the count matters.
                if (check(*contains, value[i], item_path(path, i), {}, nullptr)) ++found;
            }
            if (found < least || (most && found > *most)) {
                say(out, fmt::format("{} holds {} items its contains schema asks for", where(path),
                                     found < least ? "fewer" : "more"));
                if (failed()) return false;
            }
        }
        return fits;
    }

    bool unique(const Json& value) {
        // Looking up canonical texts avoids comparing every pair of items. 1 and 1.0 give the same
        // text, so [1, 1.0] is not unique.
        std::unordered_set<std::string> seen;
        for (const Json& item : value) {
            std::string text;
            canonical(item, text);
            charge(text.size() / 64);
            if (!seen.insert(std::move(text)).second) return false;
        }
        return true;
    }

    // The schema of a property as the object's schema and the schemas around it declare it.
    const Json* property_schema(const Json& schema, const Around& around, const std::string& name) {
        if (const Json* properties = object_member(schema, "properties")) {
            if (const Json* found = member(*properties, name)) return found;
        }
        // Walks from the innermost surrounding schema outwards, so the nearest declaration wins.
        for (auto outer = around.rbegin(); outer != around.rend(); ++outer) {
            if (const Json* found = member(**outer, name)) return found;
        }
        return nullptr;
    }

    // The property as any schema that applies with this one declares it, for a problem's label.
    const Json* declared_anywhere(const Json& schema, const Around& around, const std::string& name, int hops = 0) {
        if (const Json* found = property_schema(schema, around, name)) return found;
        if (hops > max_label_hops) return nullptr;
        // Looks further than `property_schema`, through references and `allOf` parts, with the hop
        // count ending cycles. The result only words a problem and does not decide whether a field
        // is required.
        if (auto reference = text_member(schema, "$ref")) {
            if (const Json* target = find_ref(document_, *reference)) {
                if (const Json* found = declared_anywhere(*target, {}, name, hops + 1)) return found;
            }
        }
        if (const Json* all = list_member(schema, "allOf")) {
            for (const Json& part : *all) {
                if (const Json* found = declared_anywhere(part, {}, name, hops + 1)) return found;
            }
        }
        return nullptr;
    }

    // A property the other side fills (readOnly in a request, writeOnly in a response) is not
    // asked for, flagged on it or on what it references.
    bool owned_by_other_side(const Json* property) {
        // A property declared nowhere has no flag to read, so it stays required. With `Any` there
        // is no other side to leave a field to.
        if (!property || side_ == ExampleFor::Any) return false;
        const char* flag = side_ == ExampleFor::Request ? "readOnly" : "writeOnly";
        if (bool_member(*property, flag)) return true;
        // Follows one reference and no more; a flag behind a second reference is not seen.
        auto reference = text_member(*property, "$ref");
        const Json* target = reference ? find_ref(document_, *reference) : nullptr;
        return target && bool_member(*target, flag);
    }

    // With `id` and `name` required and `id` marked readOnly, a request is asked for `name` alone
    // and a response for both. Entries that are not strings are skipped.
    std::vector<std::string> required_names(const Json& schema, const Around& around) {
        std::vector<std::string> names;
        const Json* list = list_member(schema, "required");
        if (!list) return names;
        for (const Json& name : *list) {
            if (!name.is_string()) continue;
            const std::string& text = name.get_ref<const std::string&>();
            if (!owned_by_other_side(property_schema(schema, around, text))) names.push_back(text);
        }
        return names;
    }

    bool object_rules(const Json& schema, const Json& value, const std::string& path, const Around& around, Problems* out) {
        bool fits = true;
        auto failed = [&] {
            fits = false;
            return !out;
        };
        for (const std::string& name : required_names(schema, around)) {
            // Finding a name in an ordered object walks its members, so large objects pay for each
            // lookup.
            charge(value.size() / 8);
            if (value.contains(name)) continue;
            say(out, fmt::format("missing required field {} ({})", chain::quoted_form(child_path(path, name)),
                                 label_of(document_, declared_anywhere(schema, around, name))));
            if (failed()) return false;
        }
        if (!count_rules(schema, value.size(), "Properties", "field(s)", path, out) && failed()) return false;
        const Json* properties = object_member(schema, "properties");
        const Json* patterns = object_member(schema, "patternProperties");
        const Json* additional = member(schema, "additionalProperties");
        if (!dependencies(schema, value, path, out) && failed()) return false;
        if (const Json* names = member(schema, "propertyNames")) {
            for (const auto& [name, member_value] : value.items()) {
                // Kept for the whole check: verdicts are remembered by the value's address.
                const Json& key = field_names_.emplace_back(name);
                // The sentence names the field itself, so the reasons its name does not fit are
                // not collected.
                if (check(*names, key, child_path(path, name), {}, nullptr)) continue;
                say(out, fmt::format("{} is not a field name the spec allows", chain::quoted_form(child_path(path, name))));
                if (failed()) return false;
            }
        }
        // Without any of these keywords no member can fall short, so the walk over them is saved.
        if (!properties && !patterns && !additional) return fits;
        for (const auto& [name, member_value] : value.items()) {
            const std::string field = child_path(path, name);
            // `additionalProperties` applies only to fields that neither a property nor a pattern
            // claims. With `id` declared, a pattern `^x-` and no others allowed, `id` and `x-a`
            // are accepted and `b` is refused.
            bool declared = false;
            if (properties) {
                charge(properties->size() / 8);
                if (const Json* property = member(*properties, name)) {
                    declared = true;
                    if (!check(*property, member_value, field, {}, out) && failed()) return false;
                }
            }
            if (patterns) {
                for (const auto& [pattern, property] : patterns->items()) {
                    const RE2* expression = expression_of(pattern);
                    if (!expression || !RE2::PartialMatch(name, *expression)) continue;
                    declared = true;
                    // There is no stop after the first match: a field must fit the schema of every
                    // pattern its name matches, besides its declared one.
                    if (!check(property, member_value, field, {}, out) && failed()) return false;
                }
            }
            if (declared || !additional) continue;
            // False is handled here to give a clearer sentence than the one `check` has for a
            // false schema.
            if (additional->is_boolean() && !additional->get<bool>()) {
                say(out, fmt::format("{} is not a field the spec declares, and the spec allows no others",
                                     chain::quoted_form(field)));
                if (failed()) return false;
            } else if (!check(*additional, member_value, field, {}, out) && failed()) {
                return false;
            }
        }
        return fits;
    }

    // dependentRequired and dependentSchemas: what a field, once present, asks of its object.
    bool dependencies(const Json& schema, const Json& value, const std::string& path, Problems* out) {
        bool fits = true;
        if (const Json* required = object_member(schema, "dependentRequired")) {
            for (const auto& [name, names] : required->items()) {
                // If `card` asks for `cvv`, an object without `card` owes nothing, while one with
                // `card` alone is missing `cvv`.
                if (!value.contains(name) || !names.is_array()) continue;
                for (const Json& needed : names) {
                    if (!needed.is_string() || value.contains(needed.get_ref<const std::string&>())) continue;
                    say(out, fmt::format("missing required field {}, which {} asks for",
                                         chain::quoted_form(child_path(path, needed.get_ref<const std::string&>())),
                                         chain::quoted_form(child_path(path, name))));
                    fits = false;
                    if (!out) return false;
                }
            }
        }
        if (const Json* schemas = object_member(schema, "dependentSchemas")) {
            for (const auto& [name, dependent] : schemas->items()) {
                // The dependent schema applies to the whole object and not to the field that
                // triggers it, hence the unchanged value and path.
                if (value.contains(name) && !check(dependent, value, path, {}, out)) {
                    fits = false;
                    if (!out) return false;
                }
            }
        }
        return fits;
    }

    // The names an alternative of an object asks for, one reference followed.
    std::vector<std::string> asked_names(const Json& alternative, const Around& around) {
        // For a reference only the target's required names count, and one that is not found gives
        // none. The names serve the sentences in `alternatives`, not the verdict.
        if (auto reference = text_member(alternative, "$ref")) {
            const Json* target = find_ref(document_, *reference);
            return target ? required_names(*target, {}) : std::vector<std::string>{};
        }
        return required_names(alternative, around);
    }

    // Whether the alternative's own type, enum and const allow the value, references followed.
    bool admits(const Json& alternative, const Json& value, int hops = 0) {
        // A shallow test that picks the alternatives worth explaining; it does not look into
        // members or items. Whatever it cannot decide, such as a reference that is not found,
        // counts as admitted.
        if (alternative.is_boolean()) return alternative.get<bool>();
        if (!alternative.is_object() || hops > max_label_hops) return true;
        if (value.is_null() && bool_member(alternative, "nullable")) return true;
        if (auto reference = text_member(alternative, "$ref")) {
            const Json* target = find_ref(document_, *reference);
            if (target && !admits(*target, value, hops + 1)) return false;
        }
        const auto types = types_of(alternative);
        if (!types.empty() && std::none_of(types.begin(), types.end(), [&](std::string_view type) { return has_type(value, type); }))
            return false;
        if (const Json* values = list_member(alternative, "enum")) {
            if (std::none_of(values->begin(), values->end(), [&](const Json& allowed) { return same_value(allowed, value); }))
                return false;
        }
        if (const Json* constant = member(alternative, "const"); constant && !same_value(*constant, value)) return false;
        if (const Json* all = list_member(alternative, "allOf")) {
            return std::all_of(all->begin(), all->end(), [&](const Json& part) { return admits(part, value, hops + 1); });
        }
        return true;
    }

    static std::string names_text(const std::vector<std::string>& names) {
        std::vector<std::string> quoted;
        for (const std::string& name : names) quoted.push_back(chain::quoted_form(name));
        return fmt::format("{}", fmt::join(quoted, " and "));
    }

    bool combinators(const Json& schema, const Json& value, const std::string& path, const Around& around, Problems* out) {
        const Json* all = list_member(schema, "allOf");
        const Json* any = list_member(schema, "anyOf");
        const Json* one = list_member(schema, "oneOf");
        const Json* never = member(schema, "not");
        // `then` and `else` mean nothing without `if`, so they need no test of their own here.
        if (!all && !any && !one && !never && !member(schema, "if")) return true;
        Around inner = around;
        // Lets a part see the properties declared beside the combinator. If `id` is declared
        // readOnly here and an `allOf` part requires it, the part finds that declaration and does
        // not ask a request for `id`.
        if (const Json* properties = object_member(schema, "properties")) inner.push_back(properties);
        bool fits = true;
        if (all) {
            for (const Json& part : *all) {
                // The parts share the caller's list, so the shortfalls of several parts are
                // reported together.
                if (!check(part, value, path, inner, out)) {
                    fits = false;
                    if (!out) return false;
                }
            }
        }
        if (any && !alternatives(*any, false, value, path, inner, out)) {
            fits = false;
            if (!out) return false;
        }
        if (one && !alternatives(*one, true, value, path, inner, out)) {
            fits = false;
            if (!out) return false;
        }
        // Here fitting is the failure, so the check runs without a list: what the value lacks
        // under this schema is not a problem to report.
        if (never && check(*never, value, path, {}, nullptr)) {
            say(out, fmt::format("{} is what the spec's not rules out", where(path)));
            fits = false;
            if (!out) return false;
        }
        if (const Json* condition = member(schema, "if")) {
            // The condition only chooses the branch, and failing it is no shortfall. A branch that
            // is not given asks nothing.
            const Json* branch = member(schema, check(*condition, value, path, {}, nullptr) ? "then" : "else");
            if (branch && !check(*branch, value, path, {}, out)) fits = false;
        }
        return fits;
    }

    bool alternatives(const Json& list, bool exclusive, const Json& value, const std::string& path, const Around& around,
                      Problems* out) {
        // An empty list asks nothing, although no alternative could fit.
        if (list.empty()) return true;
        std::vector<const Json*> fitting;
        for (const Json& alternative : list) {
            if (!check(alternative, value, path, around, nullptr)) continue;
            fitting.push_back(&alternative);
            // For `anyOf` one fit is enough. For `oneOf` the second fit already decides against
            // the value, so later alternatives are not tried.
            if (!exclusive || fitting.size() > 1) break;
        }
        if (fitting.size() == 1 || (!fitting.empty() && !exclusive)) return true;
        // The verdict is settled at this point; everything below only finds the most helpful
        // sentence.
        if (!out) return false;
        const char* keyword = exclusive ? "oneOf" : "anyOf";
        if (!fitting.empty()) {
            // Every member of `fitting` passed, so each of their name sets is present.
            std::vector<std::string> sets;
            std::vector<std::string> labels;
            for (const Json* alternative : fitting) {
                const auto names = value.is_object() ? asked_names(*alternative, around) : std::vector<std::string>{};
                if (!names.empty()) sets.push_back(names_text(names));
                labels.push_back(numbered(list, *alternative));
            }
            // Field sets are named only when each fitting alternative requires some fields;
            // otherwise the alternatives' labels are given.
            if (sets.size() == fitting.size()) {
                say(out, fmt::format("{} has more than one of the field sets its oneOf alternatives require, where only "
                                     "one may match: {}",
                                     where(path), fmt::join(sets, "; ")));
            } else {
                say(out, fmt::format("{} fits more than one of its oneOf alternatives, where only one may match: {}",
                                     where(path), fmt::join(labels, " and ")));
            }
            return false;
        }
        if (value.is_object()) {
            std::vector<std::string> sets;
            bool some_met = false;
            for (const Json& alternative : list) {
                const auto names = asked_names(alternative, around);
                // An alternative that requires nothing ends the loop early, which leaves `sets`
                // shorter than the list and rules out the sentence below.
                if (names.empty()) break;
                some_met = some_met || std::all_of(names.begin(), names.end(), [&](const std::string& name) { return value.contains(name); });
                sets.push_back(names_text(names));
            }
            if (sets.size() == list.size() && !some_met) {
                say(out, fmt::format("{} has none of the field sets its alternatives require: {}", where(path),
                                     fmt::join(sets, ", or ")));
                return false;
            }
        }
        std::vector<const Json*> admitting;
        for (const Json& alternative : list) {
            if (admits(alternative, value)) admitting.push_back(&alternative);
        }
        // The one alternative of the value's kind says best what is wrong with it.
        if (admitting.size() == 1) {
            const std::size_t before = out->size();
            check(*admitting.front(), value, path, around, out);
            // The count can stay the same, for example when the sentences were already listed. The
            // more general explanations below are then used instead.
            if (out->size() > before) return false;
        }
        if (admitting.empty()) {
            std::vector<std::string> labels;
            for (const Json& alternative : list) labels.push_back(label_of(document_, &alternative));
            say(out, fmt::format("{} is {}, which none of its {} alternatives allows: {}", where(path), value.type_name(),
                                 keyword, fmt::join(labels, ", ")));
            return false;
        }
        // Each alternative of the value's kind, with what it finds wrong; alternatives within
        // those are only named, so that nested lists do not multiply the work.
        std::vector<std::string> reasons;
        for (const Json* alternative : admitting) {
            // Only the first ten alternatives are explained, and none while another explanation is
            // under way; the rest are given by number and label.
            if (reasons.size() == listed_values || explaining_) {
                reasons.push_back(numbered(list, *alternative));
                continue;
            }
            // A separate list keeps these sentences out of the caller's, where they appear joined
            // into one. Filling it does not count as filling the main list.
            Problems found;
            ++explaining_;
            check(*alternative, value, path, around, &found);
            --explaining_;
            reasons.push_back(fmt::format("{}: {}", numbered(list, *alternative), fmt::join(found, ", ")));
        }
        say(out, fmt::format("{} fits none of its {} alternatives; {}", where(path), keyword, fmt::join(reasons, "; ")));
        return false;
    }

    // "alternative 2 (Dog)": an alternative by its place in the list and its label.
    std::string numbered(const Json& list, const Json& alternative) {
        // Works out the place from the address, so `alternative` must be an element of `list`
        // itself and not a copy. The second element gives 1 + 1 = 2.
        const auto at = static_cast<std::size_t>(&alternative - &list.front()) + 1;
        return fmt::format("alternative {} ({})", at, label_of(document_, &alternative));
    }

    const Json& document_;
    ExampleFor side_;
    std::size_t steps_left_;
    // Bounds how deeply `check` may nest, and with it the use of the call stack.
    std::size_t depth_ = 0;
    // How many alternatives' reasons are being gathered around the current check.
    int explaining_ = 0;
    // Stays set for the rest of the run once the budget or the depth limit is reached.
    bool cut_ = false;
    const Problems* top_ = nullptr;
    bool more_ = false;
    std::unordered_map<std::pair<const Json*, const Json*>, bool, PairHash> verdicts_;
    std::unordered_set<std::pair<const Json*, const Json*>, PairHash> open_;
    std::unordered_map<std::string, std::unique_ptr<RE2>> patterns_;
    // A deque keeps its elements in place when it grows at the end; in a vector the addresses held
    // by `verdicts_` and `open_` would go stale.
    std::deque<Json> field_names_;
};

}  // namespace

}  // namespace schema_check

// An empty result means that no shortfall was found, or that there was no document or schema to
// check against. The sentences about fullness and partial checking come last.
std::vector<std::string> check_against_schema(const SchemaRef& schema, const schema::Json& value, ExampleFor side) {
    std::vector<std::string> problems;
    if (!schema.document || !schema.schema) return problems;
    const std::size_t values = detail::count_values(value);
    // The budget grows with the body and the document together: 3 values against a document of 200
    // allow 203 times the steps per value, or the floor if that is more.
    const std::size_t steps = std::max(check_steps_floor, check_steps_per_value * (values + schema.documentValues));
    schema_check::Checker checker(*schema.document, side, steps);
    checker.list_into(problems);
    checker.check(*schema.schema, value, "", {}, &problems);
    if (checker.more(problems)) {
        // Added directly and not through `say`, which would drop it from a full list. The result
        // can therefore exceed the limit by this note and the one below.
        problems.push_back(fmt::format("and more: the check names at most {} problems of one body", max_check_problems));
    }
    if (checker.cut()) {
        problems.push_back(fmt::format("the body was checked only in part: its schema asks for more than {} checks "
                                       "for a body of {} value(s), or nests deeper than {} schemas",
                                       steps, values, max_check_depth));
    }
    return problems;
}

// Answers yes or no and stops at the first shortfall. The budget here depends on the value alone,
// and checks past it pass, with no note as there is in `check_against_schema`.
bool fits_schema(const schema::Json& document, const schema::Json& schema, const schema::Json& value, ExampleFor side) {
    schema_check::Checker checker(document, side, std::max(check_steps_floor, check_steps_per_value * detail::count_values(value)));
    return checker.check(schema, value, "", {}, nullptr);
}

}  // namespace morvane::engine::spec
