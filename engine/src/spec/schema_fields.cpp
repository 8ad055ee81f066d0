#include "morvane/engine/spec/schema_fields.hpp"

#include <algorithm>
#include <optional>
#include <charconv>
#include <cmath>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <morvane/engine/text.hpp>

#include "morvane/engine/spec/schema_check.hpp"

#include "spec/json_access.hpp"
#include "spec/pattern_text.hpp"
#include "spec/ref_index.hpp"

namespace morvane::engine::spec {

using schema::Json;
using namespace detail;

namespace detail {

namespace {

// JSON Pointer unescaping: "~1" first, so that "~01" stays "~1".
std::string unescape_segment(std::string_view segment) {
    std::string text(segment);
    replace_all(text, "~1", "/");
    replace_all(text, "~0", "~");
    return text;
}

// What a field walk over a document finds of its schemas, while it runs on this thread: every
// field asks its schema's kind and choices, and a shared schema is asked again at each use and by
// each body. Only field walks keep them: they read schemas of the document alone, never a value
// made up on the way whose address a later one could take. A resolution's index keeps them for
// all its walks.
struct SchemaFacts {
    const Json* document = nullptr;
    RefIndex::Facts* facts = nullptr;
};
thread_local SchemaFacts* walk_facts = nullptr;

class FactsScope {
public:
    explicit FactsScope(const Json& document, RefIndex& index) {
        if (walk_facts && walk_facts->document == &document) return;
        outer_ = walk_facts;
        shared_ = SchemaFacts{&document, &index.facts()};
        walk_facts = &shared_;
        installed_ = true;
    }
    ~FactsScope() {
        if (installed_) walk_facts = outer_;
    }
    FactsScope(const FactsScope&) = delete;
    FactsScope& operator=(const FactsScope&) = delete;

private:
    SchemaFacts shared_;
    SchemaFacts* outer_ = nullptr;
    bool installed_ = false;
};

// The active index of `document` while it lives, one of its own when no resolution has one, so a
// walk looks up each reference once either way.
class IndexScope {
public:
    explicit IndexScope(const Json& document) : index_(RefIndex::active(document)) {
        if (!index_) index_ = &own_.emplace(document);
    }
    RefIndex& index() { return *index_; }

private:
    std::optional<RefIndex> own_;
    RefIndex* index_;
};

// A resolution's own index answers first; the pointer is walked where there is none.
const Json* look_up(const Json& document, std::string_view reference) {
    if (RefIndex* index = RefIndex::active(document)) {
        return index->lookup(reference, [&] { return walk_ref(document, reference); });
    }
    return walk_ref(document, reference);
}

}  // namespace

const Json* walk_ref(const Json& document, std::string_view reference) {
    if (reference.size() < 2 || reference.substr(0, 2) != "#/") return nullptr;
    const std::string_view rest = reference.substr(2);
    const Json* current = &document;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rest.find('/', start);
        const std::string_view segment =
            slash == std::string_view::npos ? rest.substr(start) : rest.substr(start, slash - start);
        current = member(*current, unescape_segment(segment));
        if (!current) return nullptr;
        if (slash == std::string_view::npos) return current;
        start = slash + 1;
    }
}

const Json* find_ref(const Json& document, std::string_view reference) {
    if (reference.size() < 2 || reference.substr(0, 2) != "#/") return nullptr;
    return look_up(document, reference);
}

}  // namespace detail

namespace {

// A field tree within the walk's depth limit; the public entry picks that limit.
std::vector<FieldDoc> fields_at(const Json& document, const Json& schema, unsigned level, Visited& visited);

bool is_visited(const Visited& visited, std::string_view reference) {
    return std::find(visited.refs.begin(), visited.refs.end(), reference) != visited.refs.end();
}

// Takes one node from the walk's allowance; false once it is spent.
bool take_node(Visited& visited) {
    if (visited.nodes_left == 0) {
        visited.cut = true;
        return false;
    }
    --visited.nodes_left;
    return true;
}

// Keeps the deepest level the walk met within its depth limit before the allowance ran out.
void note_within_limit(Visited& visited, unsigned level) {
    if (!visited.cut) visited.deepest_within_limit = std::max(visited.deepest_within_limit, level);
}

FieldDoc cut_field() {
    FieldDoc marker;
    marker.name = std::string(cut_marker);
    marker.schemaType = std::string(cut_marker_type);
    return marker;
}

std::vector<FieldDoc> depth_cut() {
    FieldDoc marker;
    marker.name = std::string(cut_marker);
    marker.schemaType = std::string(depth_marker_type);
    return {std::move(marker)};
}

// What stands for the fields of a schema the depth bound reached: the marker, when it may hold any.
// A marker sits under a field that was counted, so it is not counted itself.
std::vector<FieldDoc> deeper_than_limit(const Json& document, const Json& schema) {
    const std::string kind = value_kind(document, schema);
    if (kind == "string" || kind == "number" || kind == "boolean") return {};
    if (kind.empty()) {
        bool structured = false;
        for (const char* key : {"$ref", "properties", "items", "additionalProperties", "allOf", "oneOf", "anyOf"}) {
            structured = structured || member(schema, key) != nullptr;
        }
        if (!structured) return {};
    }
    return depth_cut();
}

// The non-empty oneOf and anyOf lists, in that order: each applies beside the schema's other keywords.
std::vector<const Json*> alternative_lists(const Json& schema) {
    std::vector<const Json*> lists;
    for (const char* key : {"oneOf", "anyOf"}) {
        const Json* list = list_member(schema, key);
        if (list && !list->empty()) lists.push_back(list);
    }
    return lists;
}

bool is_null_schema(const Json& schema) {
    auto type = text_member(schema, "type");
    return type && *type == "null";
}

// The first alternative that allows more than null.
const Json* first_alternative(const Json& alternatives) {
    for (const Json& alternative : alternatives) {
        if (!is_null_schema(alternative)) return &alternative;
    }
    return nullptr;
}

// Adds fields the result lacks; a field both have is required, readOnly or writeOnly when either
// says so, since every keyword of a schema applies at once.
void merge_fields(std::vector<FieldDoc>& into, std::vector<FieldDoc> more) {
    for (auto& field : more) {
        auto known = std::find_if(into.begin(), into.end(), [&](const FieldDoc& f) { return f.name == field.name; });
        if (known == into.end()) {
            into.push_back(std::move(field));
            continue;
        }
        known->required = known->required || field.required;
        known->readOnly = known->readOnly || field.readOnly;
        known->writeOnly = known->writeOnly || field.writeOnly;
        if (known->kind && known->kind->empty() && field.kind) known->kind = field.kind;
        if (known->children.empty()) known->children = std::move(field.children);
    }
}

// The names a schema's own `required` list gives, one reference followed.
std::vector<std::string> required_names(const Json& document, const Json& schema) {
    const Json* current = &schema;
    if (auto reference = text_member(schema, "$ref")) current = find_ref(document, *reference);
    std::vector<std::string> names;
    const Json* list = current ? list_member(*current, "required") : nullptr;
    if (!list) return names;
    for (const Json& name : *list) {
        if (name.is_string()) names.push_back(name.get<std::string>());
    }
    return names;
}

// The names a schema requires by its own list and its allOf members' lists, references followed.
std::vector<std::string> all_required_names(const Json& document, const Json& schema, int depth = 0) {
    constexpr int max_depth = 16;
    std::vector<std::string> names = required_names(document, schema);
    const Json* current = &schema;
    if (auto reference = text_member(schema, "$ref")) current = find_ref(document, *reference);
    const Json* all = current && depth < max_depth ? list_member(*current, "allOf") : nullptr;
    if (!all) return names;
    for (const Json& part : *all) {
        for (std::string& name : all_required_names(document, part, depth + 1)) names.push_back(std::move(name));
    }
    return names;
}

void mark_required(std::vector<FieldDoc>& fields, const std::vector<std::string>& names) {
    for (FieldDoc& field : fields) {
        if (std::find(names.begin(), names.end(), field.name) != names.end()) field.required = true;
    }
}

// What two alternatives both say of one field: required when both require it, of a kind when
// both give that kind, its children alike; a value either one allows passes.
void narrow_to_common(FieldDoc& known, const FieldDoc& other) {
    known.required = known.required && other.required;
    known.nullable = known.nullable || other.nullable;
    if (known.kind != other.kind) known.kind = "";
    for (FieldDoc& child : known.children) {
        auto same = std::find_if(other.children.begin(), other.children.end(),
                                 [&](const FieldDoc& f) { return f.name == child.name; });
        if (same != other.children.end()) {
            narrow_to_common(child, *same);
        } else {
            child.required = false;
            child.kind = "";
        }
    }
    for (const FieldDoc& child : other.children) {
        const bool known_child = std::any_of(known.children.begin(), known.children.end(),
                                             [&](const FieldDoc& f) { return f.name == child.name; });
        if (known_child) continue;
        FieldDoc unchecked = child;
        unchecked.required = false;
        unchecked.kind = "";
        known.children.push_back(std::move(unchecked));
    }
}

// The fields of every alternative, the first of a name kept: a field is required when every
// alternative requires it (in its fields or by a bare `required` list that names a sibling
// property, which `required_by_all` receives), and its kind is checked only when every
// alternative gives it that kind, since a value any alternative allows is allowed.
std::vector<FieldDoc> merged_alternatives(const Json& document, const Json& alternatives, unsigned level,
                                          Visited& visited, std::vector<std::string>& required_by_all) {
    std::vector<FieldDoc> merged;
    std::vector<std::size_t> seen_in;
    std::vector<std::vector<std::string>> required_in;
    std::size_t counted = 0;
    for (const Json& alternative : alternatives) {
        if (is_null_schema(alternative)) continue;  // nullable, no fields
        ++counted;
        auto fields = fields_at(document, alternative, level, visited);
        std::vector<std::string> required = required_names(document, alternative);
        for (const FieldDoc& field : fields) {
            if (field.required) required.push_back(field.name);
        }
        required_in.push_back(std::move(required));
        for (auto& field : fields) {
            auto known = std::find_if(merged.begin(), merged.end(), [&](const FieldDoc& f) { return f.name == field.name; });
            if (known == merged.end()) {
                merged.push_back(std::move(field));
                seen_in.push_back(1);
                continue;
            }
            const auto index = static_cast<std::size_t>(known - merged.begin());
            ++seen_in[index];
            narrow_to_common(*known, field);
        }
    }
    for (std::size_t i = 0; i < merged.size(); ++i) {
        merged[i].required = false;
        if (seen_in[i] < counted) merged[i].kind = "";
    }
    if (required_in.empty()) return merged;
    std::vector<std::string> by_all;
    for (const std::string& name : required_in.front()) {
        const bool everywhere = std::all_of(required_in.begin(), required_in.end(), [&](const auto& names) {
            return std::find(names.begin(), names.end(), name) != names.end();
        });
        if (everywhere) by_all.push_back(name);
    }
    mark_required(merged, by_all);
    required_by_all.insert(required_by_all.end(), by_all.begin(), by_all.end());
    return merged;
}

bool has_null_type(const Json& list) {
    return std::any_of(list.begin(), list.end(), [](const Json& item) {
        auto type = text_member(item, "type");
        return type && *type == "null";
    });
}

// The non-null types of a type list, as OpenAPI 3.1 writes a nullable type: ["object", "null"].
std::vector<std::string_view> listed_types(const Json& schema) {
    std::vector<std::string_view> types;
    const Json* list = list_member(schema, "type");
    if (!list) return types;
    for (const Json& type : *list) {
        if (type.is_string() && type.get_ref<const std::string&>() != "null") types.emplace_back(type.get_ref<const std::string&>());
    }
    return types;
}

// The schema's type: its text, else the first non-null type of its list.
std::optional<std::string_view> type_of(const Json& schema) {
    if (auto type = text_member(schema, "type")) return type;
    auto types = listed_types(schema);
    if (!types.empty()) return types.front();
    return std::nullopt;
}

std::string_view kind_of_value(const Json& value) {
    if (value.is_string()) return "string";
    if (value.is_number()) return "number";
    if (value.is_boolean()) return "boolean";
    if (value.is_array()) return "array";
    if (value.is_object()) return "object";
    return "";
}

std::string_view kind_of_type(std::string_view type) {
    if (type == "integer" || type == "number") return "number";
    for (std::string_view kind : {"string", "boolean", "array", "object"}) {
        if (type == kind) return kind;
    }
    return "";
}

// Steps one kind walk may take: combinators branch, and a hostile document could nest them.
constexpr std::size_t max_kind_steps = 256;

// The one kind shared by every element that has a kind; "" when they differ or one can be anything.
template <class KindOf>
std::string common_kind(const Json& list, KindOf kind_of) {
    std::string common;
    bool any = false;
    for (const Json& element : list) {
        const std::optional<std::string> kind = kind_of(element);
        if (!kind) continue;  // null allows no other kind
        if (kind->empty() || (any && *kind != common)) return "";
        common = *kind;
        any = true;
    }
    return common;
}

std::string value_kind(const Json& document, const Json& schema, std::size_t& steps) {
    if (steps == 0) return "";
    --steps;
    if (auto reference = text_member(schema, "$ref")) {
        const Json* target = find_ref(document, *reference);
        return target ? value_kind(document, *target, steps) : "";
    }
    const Json* constant = member(schema, "const");
    const Json single = constant ? Json::array({*constant}) : Json();
    if (const Json* values = constant ? &single : list_member(schema, "enum")) {
        return common_kind(*values, [](const Json& value) -> std::optional<std::string> {
            if (value.is_null()) return std::nullopt;
            return std::string(kind_of_value(value));
        });
    }
    // Every keyword applies: the schema's own type narrows before its combinators do.
    if (auto type = text_member(schema, "type")) return std::string(kind_of_type(*type));
    if (const Json* types = list_member(schema, "type")) {
        return common_kind(*types, [](const Json& type) -> std::optional<std::string> {
            if (!type.is_string()) return std::string();
            if (type.get_ref<const std::string&>() == "null") return std::nullopt;
            return std::string(kind_of_type(type.get_ref<const std::string&>()));
        });
    }
    if (const Json* all = list_member(schema, "allOf")) {
        for (const Json& part : *all) {
            if (std::string kind = value_kind(document, part, steps); !kind.empty()) return kind;
        }
    }
    for (const Json* list : alternative_lists(schema)) {
        std::string kind = common_kind(*list, [&](const Json& alternative) -> std::optional<std::string> {
            if (is_null_schema(alternative)) return std::nullopt;
            return value_kind(document, alternative, steps);
        });
        if (!kind.empty()) return kind;
    }
    if (member(schema, "properties")) return "object";
    if (member(schema, "items")) return "array";
    return "";
}

std::string enum_value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string format_label(const Json& schema, std::string type) {
    if (auto format = text_member(schema, "format")) return type + " (" + std::string(*format) + ")";
    return type;
}

// Placeholders in the domains and address blocks set aside for documentation.
constexpr std::string_view placeholder_email = "user@example.com";
constexpr std::string_view placeholder_uri = "https://example.com/";

std::string example_of_format(const Json& schema) {
    auto format = text_member(schema, "format");
    if (!format) return "";
    if (*format == "date") return "1970-01-01";
    if (*format == "date-time") return "1970-01-01T00:00:00Z";
    if (*format == "time") return "00:00:00Z";
    if (*format == "duration") return "P1D";
    if (*format == "relative-json-pointer") return "0";
    if (*format == "uuid") return "00000000-0000-0000-0000-000000000000";
    if (*format == "email" || *format == "idn-email") return std::string(placeholder_email);
    if (*format == "uri" || *format == "url" || *format == "iri" || *format == "uri-reference" || *format == "iri-reference")
        return std::string(placeholder_uri);
    if (*format == "hostname" || *format == "idn-hostname") return "example.com";
    if (*format == "ipv4") return "192.0.2.1";
    if (*format == "ipv6") return "2001:db8::1";
    return "";
}

std::optional<double> number_member(const Json& schema, std::string_view key) {
    const Json* found = member(schema, key);
    if (!found || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

// A text its schema's format, length bounds and pattern allow; a pattern beyond the simple builder
// keeps the text the rest gives.
Json example_of_text(const Json& schema) {
    std::string text = example_of_format(schema);
    const auto min_length = number_member(schema, "minLength");
    const auto max_length = number_member(schema, "maxLength");
    auto pad = [&](std::string& value, char filler) {
        if (min_length && *min_length > 0 && value.size() < static_cast<std::size_t>(*min_length) && *min_length < 4096)
            value.append(static_cast<std::size_t>(*min_length) - value.size(), filler);
    };
    pad(text, 'x');
    if (max_length && *max_length >= 0 && text.size() > static_cast<std::size_t>(*max_length))
        text.resize(static_cast<std::size_t>(*max_length));
    if (auto pattern = text_member(schema, "pattern")) {
        if (auto matching = text_for_pattern(*pattern, text)) {
            // Repeating the last character keeps to a class the pattern ends with.
            std::string padded = *matching;
            pad(padded, padded.empty() ? 'x' : padded.back());
            text = pattern_finds(*pattern, padded) ? std::move(padded) : std::move(*matching);
        }
    }
    return text;
}

// A number within the schema's bounds and steps: OpenAPI 3.0 writes an exclusive bound as a flag
// beside minimum or maximum, 3.1 as the bound itself. Zero where it is allowed, else the nearest
// allowed value above the lower bound, else below the upper one.
Json example_of_number(const Json& schema, bool integer) {
    struct Bound {
        double value;
        bool strict;
    };
    auto bound = [&](const char* plain, const char* exclusive, bool lower) -> std::optional<Bound> {
        std::optional<Bound> out;
        const Json* flag = member(schema, exclusive);
        if (auto limit = number_member(schema, plain)) out = Bound{*limit, flag && flag->is_boolean() && flag->get<bool>()};
        if (flag && flag->is_number()) {
            const double limit = flag->get<double>();
            if (!out || (lower ? limit >= out->value : limit <= out->value)) out = Bound{limit, true};
        }
        return out;
    };
    const auto low = bound("minimum", "exclusiveMinimum", true);
    const auto high = bound("maximum", "exclusiveMaximum", false);
    auto step = number_member(schema, "multipleOf");
    if (step && !(*step > 0)) step.reset();
    // Decimal steps multiply into binary noise (3 x 0.1): a value is a multiple when the division
    // comes out whole in binary too, as validators divide.
    auto on_step = [&](double value) {
        if (!step) return true;
        const double ratio = value / *step;
        return ratio == std::floor(ratio);
    };
    auto allowed = [&](double value) {
        if (low && (low->strict ? value <= low->value : value < low->value)) return false;
        if (high && (high->strict ? value >= high->value : value > high->value)) return false;
        if (integer && value != std::floor(value)) return false;
        return on_step(value);
    };
    auto rounded = [](double value) {
        const std::string text = fmt::format("{:.12g}", value);
        double out = value;
        std::from_chars(text.data(), text.data() + text.size(), out);
        return out;
    };
    auto written = [&](double value) -> Json {
        if (integer || (value == std::floor(value) && std::abs(value) < 9e15)) return static_cast<long long>(value);
        return value;
    };
    if (allowed(0)) return written(0);
    if (low && allowed(low->value)) return written(low->value);
    if (high && allowed(high->value)) return written(high->value);
    // Steps of the value: the multipleOf (those of its multiples that are whole, for an integer), else 1.
    const double unit = step ? *step : 1;
    if (low) {
        double k = std::floor(low->value / unit);
        for (int tries = 0; tries < 64; ++tries, ++k) {
            const double value = rounded(k * unit);
            if (allowed(value)) return written(value);
            if (allowed(k * unit)) return written(k * unit);
            if (high && value > high->value) break;
        }
    }
    if (high) {
        double k = std::ceil(high->value / unit);
        for (int tries = 0; tries < 64; ++tries, --k) {
            const double value = rounded(k * unit);
            if (allowed(value)) return written(value);
            if (allowed(k * unit)) return written(k * unit);
            if (low && value < low->value) break;
        }
    }
    // Bounds closer than a step: a value between them, where the type lets one be.
    if (low && high && !integer && !step) return written((low->value + high->value) / 2);
    return written(low ? low->value : high ? high->value : 0);
}

// What a schema's declared type alone gives, where the walk may go no deeper.
Json example_of_declared_type(const Json& schema) {
    auto type = type_of(schema);
    if (!type) return member(schema, "properties") ? Json::object() : Json(nullptr);
    if (*type == "integer" || *type == "number") return example_of_number(schema, *type == "integer");
    if (*type == "boolean") return false;
    if (*type == "string") return example_of_text(schema);
    if (*type == "array") return Json::array();
    if (*type == "object") return Json::object();
    if (*type == "null") return nullptr;
    return example_of_text(schema);
}

bool left_out(const Json& document, const Json& property, ExampleFor direction) {
    if (direction == ExampleFor::Request) return flag_set(document, property, "readOnly");
    if (direction == ExampleFor::Response) return flag_set(document, property, "writeOnly");
    return false;
}

// Whether a schema's enum holds no value of its own type (an object type over a list of names), so
// that no value meets it.
bool enum_misses_type(const Json& document, const Json& schema) {
    const Json* target = &schema;
    if (auto reference = text_member(schema, "$ref")) target = find_ref(document, *reference);
    const Json* values = target ? list_member(*target, "enum") : nullptr;
    const auto type = target ? text_member(*target, "type") : std::nullopt;
    if (!values || !type) return false;
    const std::string_view kind = kind_of_type(*type);
    return !kind.empty() && std::none_of(values->begin(), values->end(), [&](const Json& value) {
        return kind_of_value(value) == kind || (value.is_null() && bool_member(*target, "nullable"));
    });
}

Json example_of_object(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    Json out = Json::object();
    const std::vector<std::string> required = visited.minimal ? required_names(document, schema) : std::vector<std::string>{};
    if (const Json* properties = object_member(schema, "properties")) {
        // The names are already unique: appending skips the ordered map's linear search per key,
        // which made wide objects quadratic.
        auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
        members.reserve(properties->size());
        for (const auto& [name, property] : properties->items()) {
            if (visited.nodes_left == 0) {
                visited.cut = true;
                members.emplace_back(std::string(cut_marker), std::string(cut_marker));
                break;
            }
            if (left_out(document, property, visited.direction)) continue;
            if (visited.minimal && std::find(required.begin(), required.end(), name) == required.end()) continue;
            // A member no value can meet is left out where the object may go without it.
            if (enum_misses_type(document, property)) {
                const std::vector<std::string> asked = required_names(document, schema);
                if (std::find(asked.begin(), asked.end(), name) == asked.end()) continue;
            }
            members.emplace_back(name, example_from_schema(document, property, level + 1, visited));
        }
    }
    // A required name no property describes takes any value the object allows for its other members.
    const Json* others = member(schema, "additionalProperties");
    if (others && others->is_boolean() && !others->get<bool>()) return out;
    const Json* asked = list_member(schema, "required");
    if (!asked) return out;
    const Json* properties = object_member(schema, "properties");
    for (const Json& name : *asked) {
        if (!name.is_string()) continue;
        const std::string& text = name.get_ref<const std::string&>();
        if ((properties && properties->contains(text)) || out.contains(text)) continue;
        out[text] = others && others->is_object() ? example_from_schema(document, *others, level + 1, visited) : Json("");
    }
    return out;
}

// A oneOf is met by exactly one alternative: the example leaves out a member that would also meet
// another's required names, where the chosen alternative and the schema itself do not require it.
// `required` is what the schema requires, read once where it has many lists.
void meet_one_alternative(const Json& document, const std::vector<std::string>& required, const Json& alternatives,
                          const Json& chosen, Json& whole) {
    if (!whole.is_object()) return;
    std::vector<std::string> kept = required;
    for (std::string& name : all_required_names(document, chosen)) kept.push_back(std::move(name));
    for (const Json& other : alternatives) {
        if (&other == &chosen || is_null_schema(other)) continue;
        const std::vector<std::string> names = all_required_names(document, other);
        if (names.empty() || !std::all_of(names.begin(), names.end(), [&](const std::string& n) { return whole.contains(n); }))
            continue;
        const auto spare = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return std::find(kept.begin(), kept.end(), name) == kept.end();
        });
        if (spare != names.end()) whole.erase(*spare);
    }
}

void meet_one_alternative(const Json& document, const Json& schema, const Json& alternatives, const Json& chosen,
                          Json& whole) {
    if (whole.is_object()) meet_one_alternative(document, all_required_names(document, schema), alternatives, chosen, whole);
}

// Adds a part's example to the whole: objects merge member by member (the later value wins), an
// object replaces a value of another kind, and the first other value stands.
void merge_example(Json& whole, Json part) {
    if (whole.is_object() && part.is_object()) {
        for (auto& [name, value] : part.items()) whole[name] = std::move(value);
    } else if (whole.is_null() || (part.is_object() && !whole.is_object())) {
        whole = std::move(part);
    }
}

// Whether an example the document gives is one its schema allows: descriptions carry examples
// that have drifted from their schemas, and a made-up value is better than one the schema refuses.
bool example_fits(const Json& document, const Json& schema, const Json& value, ExampleFor side) {
    return fits_schema(document, schema, value, side);
}

// The JSON types a schema's `type` allows, null included where it is nullable; empty when it
// sets none.
std::vector<std::string> allowed_types(const Json& schema) {
    std::vector<std::string> types;
    if (auto type = text_member(schema, "type")) types.emplace_back(*type);
    if (const Json* list = list_member(schema, "type")) {
        for (const Json& type : *list) {
            if (type.is_string()) types.push_back(type.get<std::string>());
        }
    }
    if (!types.empty() && bool_member(schema, "nullable")) types.emplace_back("null");
    return types;
}

// The types both lists allow: an integer is a number too.
std::vector<std::string> common_types(const std::vector<std::string>& known, const std::vector<std::string>& more) {
    auto has = [](const std::vector<std::string>& list, const std::string& type) {
        return std::find(list.begin(), list.end(), type) != list.end();
    };
    std::vector<std::string> common;
    for (const std::string& type : known) {
        if (has(more, type) || (type == "integer" && has(more, "number"))) common.push_back(type);
        else if (type == "number" && has(more, "integer")) common.emplace_back("integer");
    }
    return common;
}

bool is_lower_bound(std::string_view key) {
    return key == "minimum" || key == "minLength" || key == "minItems" || key == "minProperties";
}
bool is_upper_bound(std::string_view key) {
    return key == "maximum" || key == "maxLength" || key == "maxItems" || key == "maxProperties";
}

// The parts a merge has read: searched in order while they are few, hashed when a long chain of
// parts would make that quadratic.
class SeenParts {
public:
    // Whether `part` is new, which adds it.
    bool insert(const Json* part) {
        if (!hashed_.empty()) return hashed_.insert(part).second;
        if (std::find(few_.begin(), few_.end(), part) != few_.end()) return false;
        few_.push_back(part);
        if (few_.size() > max_few) {
            hashed_.insert(few_.begin(), few_.end());
            few_.clear();
        }
        return true;
    }

private:
    static constexpr std::size_t max_few = 32;
    std::vector<const Json*> few_;
    std::unordered_set<const Json*> hashed_;
};

// Every allOf part of a schema, and the schema itself first, read as one schema: properties
// merge by name (a property several parts give becomes the allOf of theirs, merged in turn when
// its value is made), types and enums intersect, bounds take the tighter, required lists join,
// and a part closed by `additionalProperties: false` keeps only the names it lists. Every part's
// list of alternatives applies: the first oneOf and anyOf stay the merged schema's own, later ones
// become parts of its allOf that hold only that list. Other keywords come from the first part
// that has them. Each part is read once, so a cycle of references ends and the work is at most
// the document's size. With `properties_only`, the merge is only of the properties.
Json merged_all_of(const Json& document, const Json& schema, bool properties_only = false) {
    Json into = Json::object();
    Json later_lists = Json::array();
    std::vector<std::pair<std::string, std::vector<const Json*>>> properties;
    std::vector<const Json*> items;
    std::optional<std::vector<std::string>> types;
    std::optional<std::vector<std::string>> closed;
    std::vector<std::string> last_type;
    bool said_nullable = false;
    SeenParts seen;
    std::vector<const Json*> stack{&schema};
    while (!stack.empty()) {
        const Json* part = stack.back();
        stack.pop_back();
        while (part && part->is_object()) {
            auto reference = text_member(*part, "$ref");
            if (!reference) break;
            part = find_ref(document, *reference);
        }
        if (!part || !part->is_object() || !seen.insert(part)) continue;
        if (const Json* all = list_member(*part, "allOf")) {
            for (auto it = all->rbegin(); it != all->rend(); ++it) stack.push_back(&*it);
        }
        if (const Json* own = object_member(*part, "properties")) {
            for (const auto& entry : own->items()) {
                const std::string& name = entry.key();
                auto known = std::find_if(properties.begin(), properties.end(), [&](const auto& p) { return p.first == name; });
                if (known == properties.end()) properties.push_back({name, {&entry.value()}});
                else known->second.push_back(&entry.value());
            }
        }
        if (const Json* own = member(*part, "additionalProperties"); own && own->is_boolean() && !own->get<bool>()) {
            std::vector<std::string> names;
            if (const Json* own_properties = object_member(*part, "properties")) {
                for (const auto& [name, property] : own_properties->items()) names.push_back(name);
            }
            if (closed) std::erase_if(names, [&](const std::string& name) { return std::find(closed->begin(), closed->end(), name) == closed->end(); });
            closed = std::move(names);
        }
        if (properties_only) continue;
        if (std::vector<std::string> own = allowed_types(*part); !own.empty()) {
            types = types ? common_types(*types, own) : own;
            if (types->empty()) last_type = own;
            said_nullable = said_nullable || member(*part, "nullable");
        }
        if (const Json* own = member(*part, "items"); own && own->is_object()) items.push_back(own);
        for (const auto& [key, value] : part->items()) {
            if (key == "allOf" || key == "properties" || key == "items" || key == "type" || key == "nullable") continue;
            // Texts for readers say nothing of the value and are not copied.
            if (key == "description" || key == "title" || key == "externalDocs" || key.starts_with("x-")) continue;
            if ((key == "oneOf" || key == "anyOf") && into.contains(key)) {
                later_lists.push_back(Json{{key, value}});
                continue;
            }
            // A later part's example stands over an earlier one's, as parts' values used to merge.
            if (!into.contains(key) || key == "example" || key == "examples" || key == "default") {
                into[key] = value;
                continue;
            }
            Json& known = into[key];
            if (key == "required" && value.is_array() && known.is_array()) {
                for (const Json& name : value) {
                    if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(name);
                }
            } else if (key == "enum" && value.is_array() && known.is_array()) {
                Json common = Json::array();
                for (const Json& item : known) {
                    if (std::find(value.begin(), value.end(), item) != value.end()) common.push_back(item);
                }
                known = std::move(common);
            } else if (value.is_number() && known.is_number() && (is_lower_bound(key) || key == "exclusiveMinimum")) {
                if (value.get<double>() > known.get<double>()) known = value;
            } else if (value.is_number() && known.is_number() && (is_upper_bound(key) || key == "exclusiveMaximum")) {
                if (value.get<double>() < known.get<double>()) known = value;
            } else if (key == "additionalProperties" && value.is_boolean() && !value.get<bool>()) {
                known = false;
            }
        }
    }
    if (types && !types->empty()) {
        std::vector<std::string> plain = *types;
        const bool null = std::erase(plain, "null") > 0;
        if (plain.empty()) {
            into["type"] = "null";
        } else {
            if (null && !said_nullable) plain.emplace_back("null");
            if (null && said_nullable) into["nullable"] = true;
            into["type"] = plain.size() == 1 ? Json(plain.front()) : Json(plain);
        }
    } else if (types) {
        // No type is left: the parts contradict each other, and the last part's type stands.
        into["type"] = last_type.size() == 1 ? Json(last_type.front()) : Json(last_type);
    }
    if (!properties.empty()) {
        Json merged = Json::object();
        // The names are unique already: appended without the ordered map's search per key.
        auto& members = static_cast<Json::object_t::Container&>(merged.get_ref<Json::object_t&>());
        members.reserve(properties.size());
        for (auto& [name, sources] : properties) {
            if (closed && std::find(closed->begin(), closed->end(), name) == closed->end()) continue;
            if (sources.size() == 1) {
                members.emplace_back(name, *sources.front());
                continue;
            }
            Json all = Json::array();
            for (const Json* source : sources) all.push_back(*source);
            members.emplace_back(name, Json{{"allOf", std::move(all)}});
        }
        into["properties"] = std::move(merged);
    }
    if (items.size() == 1) into["items"] = *items.front();
    if (items.size() > 1) {
        Json all = Json::array();
        for (const Json* source : items) all.push_back(*source);
        into["items"] = Json{{"allOf", std::move(all)}};
    }
    if (!later_lists.empty()) into["allOf"] = std::move(later_lists);
    return into;
}

// allOf members are followed this deep for the values they allow.
constexpr int max_flatten_depth = 16;

// The values the allOf members of a schema allow by enum or const, references followed: the
// schema's value is one of them, whatever else the members make up.
void part_values(const Json& document, const Json& schema, std::vector<const Json*>& into, int depth) {
    if (depth > max_flatten_depth || !schema.is_object()) return;
    if (auto reference = text_member(schema, "$ref")) {
        if (const Json* target = find_ref(document, *reference)) part_values(document, *target, into, depth + 1);
        return;
    }
    if (const Json* constant = member(schema, "const")) into.push_back(constant);
    if (const Json* values = list_member(schema, "enum")) {
        for (const Json& value : *values) into.push_back(&value);
    }
    if (const Json* all = list_member(schema, "allOf")) {
        for (const Json& part : *all) part_values(document, part, into, depth + 1);
    }
}

// The alternative an example follows: the first that allows more than null, and where the example
// holds only what is required, the first that is a plain value, since it ends the walk.
const Json* chosen_alternative(const Json& document, const Json& alternatives, const Visited& visited) {
    if (visited.minimal) {
        for (const Json& alternative : alternatives) {
            const std::string kind = spec::value_kind(document, alternative);
            if (!is_null_schema(alternative) && (kind == "string" || kind == "number" || kind == "boolean"))
                return &alternative;
        }
    }
    return first_alternative(alternatives);
}

// Makes `item` differ from the array's earlier items, for uniqueItems: the next enum value, or a
// text or number counted on.
std::optional<Json> distinct_item(const Json& document, const Json* items, const Json& item, std::size_t index) {
    const Json* target = items;
    if (auto reference = items ? text_member(*items, "$ref") : std::nullopt) target = find_ref(document, *reference);
    if (const Json* values = target ? list_member(*target, "enum") : nullptr) {
        if (index < values->size()) return (*values)[index];
        return std::nullopt;
    }
    if (item.is_string()) return item.get<std::string>() + std::to_string(index);
    if (item.is_number_integer()) return item.get<long long>() + static_cast<long long>(index);
    if (item.is_number()) return item.get<double>() + static_cast<double>(index);
    return std::nullopt;
}

}  // namespace

std::optional<Json> resolve_ref(const Json& document, std::string_view reference) {
    const Json* target = find_ref(document, reference);
    if (!target) return std::nullopt;
    return *target;
}

bool is_nullable(const Json& document, const Json& schema) {
    if (bool_member(schema, "nullable")) return true;
    if (const Json* types = list_member(schema, "type")) {
        if (std::find(types->begin(), types->end(), Json("null")) != types->end()) return true;
    }
    for (const char* key : {"oneOf", "anyOf"}) {
        if (const Json* list = list_member(schema, key); list && has_null_type(*list)) return true;
    }
    if (const Json* all = list_member(schema, "allOf")) {
        if (std::any_of(all->begin(), all->end(), [](const Json& item) { return bool_member(item, "nullable"); }))
            return true;
    }
    if (auto reference = text_member(schema, "$ref")) {
        if (const Json* target = find_ref(document, *reference)) return bool_member(*target, "nullable");
    }
    return false;
}

std::string value_kind(const Json& document, const Json& schema) {
    std::size_t steps = max_kind_steps;
    if (!walk_facts || walk_facts->document != &document) return value_kind(document, schema, steps);
    auto& kinds = walk_facts->facts->kinds;
    if (auto known = kinds.find(&schema); known != kinds.end()) return known->second;
    std::string kind = value_kind(document, schema, steps);
    kinds.emplace(&schema, kind);
    return kind;
}

namespace {

// The schema's own description, else its reference target's; the document's text.
std::optional<std::string_view> description_text(const Json& document, const Json& schema) {
    auto non_empty = [](const Json& value) -> std::optional<std::string_view> {
        auto text = text_member(value, "description");
        return text && !text->empty() ? text : std::nullopt;
    };
    if (auto description = non_empty(schema)) return description;
    if (auto reference = text_member(schema, "$ref")) {
        if (const Json* target = find_ref(document, *reference)) return non_empty(*target);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> field_description(const Json& document, const Json& schema) {
    auto text = description_text(document, schema);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool flag_set(const Json& document, const Json& schema, std::string_view key) {
    if (bool_member(schema, key)) return true;
    if (auto reference = text_member(schema, "$ref")) {
        if (const Json* target = find_ref(document, *reference); target && bool_member(*target, key)) return true;
    }
    if (const Json* all = list_member(schema, "allOf")) {
        return std::any_of(all->begin(), all->end(), [&](const Json& part) {
            if (bool_member(part, key)) return true;
            auto reference = text_member(part, "$ref");
            const Json* target = reference ? find_ref(document, *reference) : nullptr;
            return target && bool_member(*target, key);
        });
    }
    return false;
}

namespace {

std::string enum_label(const Json& values) {
    std::string label = "enum: ";
    bool first = true;
    for (const Json& value : values) {
        if (!first) label += " | ";
        label += enum_value_text(value);
        first = false;
    }
    return label;
}

std::string reference_name(std::string_view reference) {
    const std::size_t slash = reference.rfind('/');
    return std::string(slash == std::string_view::npos ? reference : reference.substr(slash + 1));
}

// References chained longer than this are taken for a cycle when a label is read through them.
constexpr int max_label_hops = 16;

// The label of what the schema itself declares, read no deeper: a reference to an object is named
// by it, one to a value by the value's label, as the full walk labels them.
std::string declared_label(const Json& document, const Json& schema, int hops = 0) {
    if (auto reference = text_member(schema, "$ref")) {
        const Json* target = hops < max_label_hops ? find_ref(document, *reference) : nullptr;
        const std::string kind = target ? spec::value_kind(document, *target) : "";
        if (target && !kind.empty() && kind != "object" && kind != "array") {
            return declared_label(document, *target, hops + 1);
        }
        return reference_name(*reference);
    }
    if (const Json* values = list_member(schema, "enum")) return enum_label(*values);
    if (const Json* constant = member(schema, "const")) return enum_label(Json::array({*constant}));
    if (auto type = type_of(schema)) return format_label(schema, std::string(*type));
    return member(schema, "properties") ? "object" : format_label(schema, "string");
}

// The declared label, each schema's found once while a field walk runs.
std::string label_at_limit(const Json& document, const Json& schema) {
    if (!walk_facts || walk_facts->document != &document) return declared_label(document, schema);
    auto& known = walk_facts->facts->labels;
    if (auto found = known.find(&schema); found != known.end()) return found->second;
    return known.emplace(&schema, declared_label(document, schema)).first->second;
}

// The label of alternatives of different kinds: each non-null alternative's, once.
std::optional<std::string> alternatives_label(const Json& document, const Json& alternatives, unsigned level,
                                              Visited& visited) {
    std::vector<std::string> labels;
    const bool outer = visited.labels_only;
    visited.labels_only = true;
    for (const Json& alternative : alternatives) {
        if (is_null_schema(alternative)) continue;
        std::string label = type_and_children(document, alternative, level, visited).label;
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
    }
    visited.labels_only = outer;
    if (labels.size() < 2) return std::nullopt;
    std::string joined = "one of: ";
    for (std::size_t i = 0; i < labels.size(); ++i) joined += (i ? " | " : "") + labels[i];
    return joined;
}

}  // namespace

TypeAndChildren type_and_children(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    if (level >= visited.depth_limit) return {label_at_limit(document, schema), deeper_than_limit(document, schema)};
    note_within_limit(visited, level);
    if (auto reference = text_member(schema, "$ref")) {
        std::string name = reference_name(*reference);
        const Json* target = is_visited(visited, *reference) ? nullptr : find_ref(document, *reference);
        if (!target) return {std::move(name), {}};
        if (visited.refs.size() >= max_open_refs) return {std::move(name), depth_cut()};
        visited.refs.emplace_back(*reference);
        auto inner = type_and_children(document, *target, level, visited);
        visited.refs.pop_back();
        if (inner.label == "object") return {std::move(name), std::move(inner.children)};
        return inner;
    }
    const Json* values = list_member(schema, "enum");
    // A constant is an enumeration of one value.
    const Json* constant = member(schema, "const");
    const Json single = constant ? Json::array({*constant}) : Json();
    if (constant) values = &single;
    if (values) return {enum_label(*values), {}};
    const auto listed = listed_types(schema);
    if (listed.size() > 1) {
        std::string label = "one of: ";
        for (std::size_t i = 0; i < listed.size(); ++i) label += (i ? " | " : "") + std::string(listed[i]);
        return {std::move(label), {}};
    }
    const auto declared = type_of(schema);
    if (declared && *declared == "array") {
        const Json* items = member(schema, "items");
        if (!items) return {"array of object", {}};
        auto inner = type_and_children(document, *items, level + 1, visited);
        return {"array of " + inner.label, std::move(inner.children)};
    }
    if ((declared && *declared == "object") || (!declared && member(schema, "properties")))
        return {"object", fields_at(document, schema, level, visited)};
    if (declared) return {format_label(schema, std::string(*declared)), {}};
    // No type of its own: the combinators say what it is.
    const std::string kind = value_kind(document, schema);
    if (kind == "object") return {"object", fields_at(document, schema, level, visited)};
    if (const Json* all = list_member(schema, "allOf")) {
        for (const Json& part : *all) {
            if (value_kind(document, part) == kind || kind.empty()) return type_and_children(document, part, level, visited);
        }
    }
    for (const Json* list : alternative_lists(schema)) {
        if (auto label = alternatives_label(document, *list, level, visited)) return {std::move(*label), {}};
        if (const Json* alternative = first_alternative(*list))
            return type_and_children(document, *alternative, level, visited);
    }
    return {format_label(schema, "string"), {}};
}

namespace {

// References chained longer than this are taken for a cycle.
constexpr int max_choice_hops = 16;

// An alternative that rules an object out by its missing names alone: another keyword (a
// property's type, a const) could tell two alternatives apart where their names do not.
bool asks_only_names(const Json& document, const Json& alternative) {
    const Json* target = &alternative;
    if (auto reference = text_member(alternative, "$ref")) target = find_ref(document, *reference);
    if (!target || !target->is_object()) return false;
    for (const auto& [key, value] : target->items()) {
        if (key == "required" || key == "description" || key == "title") continue;
        if (key == "type" && value.is_string() && value.get<std::string>() == "object") continue;
        return false;
    }
    return true;
}

void add_choices(const Json& document, const Json& schema, RequiredChoices& choices) {
    const Json* one_of = list_member(schema, "oneOf");
    for (const Json* list : alternative_lists(schema)) {
        schema::RequiredChoice group;
        group.exclusive = list == one_of;
        bool asks = true;
        for (const Json& alternative : *list) {
            if (is_null_schema(alternative)) continue;
            std::vector<std::string> names = required_names(document, alternative);
            if (names.empty()) asks = false;
            if (!asks_only_names(document, alternative)) group.exclusive = false;
            group.alternatives.push_back(std::move(names));
        }
        if (asks && !group.alternatives.empty()) choices.push_back(std::move(group));
    }
}

}  // namespace

RequiredChoices required_choices(const Json& document, const Json& schema) {
    const Json* current = &schema;
    for (int hop = 0; current && hop <= max_choice_hops; ++hop) {
        if (auto reference = text_member(*current, "$ref")) {
            current = find_ref(document, *reference);
        } else if (auto type = type_of(*current); type && *type == "array") {
            current = member(*current, "items");
        } else {
            break;
        }
    }
    RequiredChoices choices;
    if (!current) return choices;
    add_choices(document, *current, choices);
    if (const Json* all = list_member(*current, "allOf")) {
        for (const Json& part : *all) {
            auto reference = text_member(part, "$ref");
            const Json* target = reference ? find_ref(document, *reference) : &part;
            if (target) add_choices(document, *target, choices);
        }
    }
    return choices;
}

namespace {

// What a field's own schema says of it, each schema's found once while a field walk runs.
RefIndex::Field field_facts(const Json& document, const Json& schema) {
    return RefIndex::Field{
        .flags = {is_nullable(document, schema), flag_set(document, schema, "readOnly"),
                  flag_set(document, schema, "writeOnly")},
        .description = description_text(document, schema),
        .choices = required_choices(document, schema),
        .kind = spec::value_kind(document, schema),
    };
}

const RefIndex::Field& known_field(const Json& document, const Json& schema, std::optional<RefIndex::Field>& own) {
    if (!walk_facts || walk_facts->document != &document) return own.emplace(field_facts(document, schema));
    auto& known = walk_facts->facts->fields;
    if (auto found = known.find(&schema); found != known.end()) return found->second;
    return known.emplace(&schema, field_facts(document, schema)).first->second;
}

// What `fields_at` walks of an object's own fields and combiners, for the nodes it takes alone.
void take_nodes_of(const Json& document, const Json& object, unsigned level, Visited& visited) {
    if (const Json* properties = object_member(object, "properties")) {
        for (const auto& [name, property] : properties->items()) {
            if (!take_node(visited)) break;
            type_and_children(document, property, level + 1, visited);
        }
    }
    if (const Json* all = list_member(object, "allOf")) {
        for (const Json& part : *all) fields_at(document, part, level, visited);
    }
    for (const Json* list : alternative_lists(object)) {
        for (const Json& alternative : *list) {
            if (list->size() == 1 || !is_null_schema(alternative)) fields_at(document, alternative, level, visited);
        }
    }
}

std::vector<FieldDoc> fields_at(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    const Json* current = &schema;
    while (true) {
        if (level >= visited.depth_limit) return deeper_than_limit(document, *current);
        note_within_limit(visited, level);
        if (auto reference = text_member(*current, "$ref")) {
            const Json* target = is_visited(visited, *reference) ? nullptr : find_ref(document, *reference);
            if (!target) return {};
            if (visited.refs.size() >= max_open_refs) return depth_cut();
            visited.refs.emplace_back(*reference);
            auto fields = fields_at(document, *target, level, visited);
            visited.refs.pop_back();
            return fields;
        }
        if (auto type = type_of(*current); type && *type == "array") {
            const Json* items = member(*current, "items");
            if (!items) return {};
            current = items;
            ++level;
            continue;
        }
        break;
    }
    if (visited.labels_only) {
        take_nodes_of(document, *current, level, visited);
        return {};
    }
    const std::vector<std::string> required = required_names(document, *current);
    std::vector<FieldDoc> fields;
    if (const Json* properties = object_member(*current, "properties")) {
        fields.reserve(properties->size());
        for (const auto& [name, property] : properties->items()) {
            if (!take_node(visited)) {
                fields.push_back(cut_field());
                break;
            }
            auto [label, children] = type_and_children(document, property, level + 1, visited);
            std::optional<RefIndex::Field> own;
            const RefIndex::Field& known = known_field(document, property, own);
            fields.push_back(FieldDoc{
                .name = name,
                .schemaType = std::move(label),
                .required = false,
                .description = known.description ? std::optional<std::string>(*known.description) : std::nullopt,
                .nullable = known.flags.nullable,
                .children = std::move(children),
                .readOnly = known.flags.read_only,
                .writeOnly = known.flags.write_only,
                .requiredChoices = known.choices,
                .kind = known.kind,
            });
        }
    }
    // All keywords of a schema apply together: its combinators add their fields to its own, and
    // a name any of them requires is required.
    std::vector<std::string> combined_required = required;
    if (const Json* all = list_member(*current, "allOf")) {
        for (const Json& part : *all) {
            merge_fields(fields, fields_at(document, part, level, visited));
            const auto names = required_names(document, part);
            combined_required.insert(combined_required.end(), names.begin(), names.end());
        }
    }
    for (const Json* list : alternative_lists(*current)) {
        if (list->size() == 1) {
            merge_fields(fields, fields_at(document, list->front(), level, visited));
            const auto names = required_names(document, list->front());
            combined_required.insert(combined_required.end(), names.begin(), names.end());
        } else {
            merge_fields(fields, merged_alternatives(document, *list, level, visited, combined_required));
        }
    }
    mark_required(fields, combined_required);
    return fields;
}

// One field a depth probe counts: the schema below it, the last of the references followed to
// reach it from the root, and its level.
struct ProbeField {
    const Json* schema;
    std::size_t refs;
    unsigned level;
};

// A reference a probe followed, and the one followed before it on that road; none ends a road.
struct ProbeRef {
    std::string_view reference;
    std::size_t before;
};
constexpr std::size_t no_probe_ref = static_cast<std::size_t>(-1);

// The walk's own steps through references and combiners, for one field's children.
constexpr int max_probe_steps = 256;

class DepthProbe {
public:
    DepthProbe(const Json& document, const Visited& visited) : document_(document), outer_(visited.refs) {}

    // The deepest limit below `limit` whose tree holds at most `budget` fields, counting level
    // by level as the walk does, without building them; `limit` when the whole tree fits.
    unsigned deepest_fitting(const Json& schema, unsigned level, unsigned limit, std::size_t budget) {
        fields_.push_back(ProbeField{&schema, no_probe_ref, level});
        std::map<unsigned, std::vector<std::size_t>> by_level;
        std::size_t total = 0;
        auto expand = [&](std::size_t index) {
            int steps = max_probe_steps;
            const std::size_t before = fields_.size();
            gather(*fields_[index].schema, fields_[index].level, fields_[index].refs, 0, steps);
            for (std::size_t i = before; i < fields_.size(); ++i) by_level[fields_[i].level].push_back(i);
        };
        expand(0);
        while (!by_level.empty()) {
            auto next = by_level.extract(by_level.begin());
            const unsigned at = next.key();
            const std::vector<std::size_t>& indices = next.mapped();
            if (at > limit) return limit;
            total += indices.size();
            if (total > budget) return at - 1;
            if (at == limit) continue;
            for (std::size_t index : indices) {
                expand(index);
                std::size_t waiting = total;
                for (const auto& [deeper, more] : by_level) waiting += deeper == at + 1 ? more.size() : 0;
                if (waiting > budget) return at;
            }
        }
        return limit;
    }

private:
    bool open(std::size_t refs, std::string_view reference) const {
        if (std::find(outer_.begin(), outer_.end(), reference) != outer_.end()) return true;
        for (std::size_t at = refs; at != no_probe_ref; at = refs_[at].before) {
            if (refs_[at].reference == reference) return true;
        }
        return false;
    }

    // `refs` is the road of references followed to `schema`, `local` how many of them were
    // followed below the field being expanded.
    // What `gather` follows of a schema, found in one pass over its members.
    struct Keywords {
        std::optional<std::string_view> reference;
        bool array = false;
        const Json* items = nullptr;
        const Json* properties = nullptr;
        const Json* lists[3] = {};  // allOf, oneOf, anyOf
    };
    static Keywords keywords_of(const Json& schema) {
        Keywords found;
        if (!schema.is_object()) return found;
        for (const auto& [name, value] : schema.get_ref<const Json::object_t&>()) {
            const std::string_view key = name;
            // Most members are none of these: their length rules them out.
            if (key.size() != 4 && key.size() != 5 && key.size() != 10) continue;
            if (key == "$ref" && value.is_string()) {
                found.reference = value.get_ref<const std::string&>();
            } else if (key == "type" && value.is_string()) {
                found.array = value.get_ref<const std::string&>() == "array";
            } else if (key == "type" && value.is_array()) {
                // The first type other than null, as `type_of` reads a list.
                for (const Json& type : value) {
                    if (!type.is_string() || type.get_ref<const std::string&>() == "null") continue;
                    found.array = type.get_ref<const std::string&>() == "array";
                    break;
                }
            } else if (key == "items") {
                found.items = &value;
            } else if (key == "properties" && value.is_object()) {
                found.properties = &value;
            } else if (value.is_array() && (key == "allOf" || key == "oneOf" || key == "anyOf")) {
                found.lists[key == "allOf" ? 0 : key == "oneOf" ? 1 : 2] = &value;
            }
        }
        return found;
    }

    void gather(const Json& schema, unsigned level, std::size_t refs, std::size_t local, int& steps) {
        if (--steps < 0) return;
        const Keywords keywords = keywords_of(schema);
        if (const auto& reference = keywords.reference) {
            if (open(refs, *reference) || local + outer_.size() >= max_open_refs) return;
            const Json* target = find_ref(document_, *reference);
            if (!target) return;
            refs_.push_back(ProbeRef{*reference, refs});
            gather(*target, level, refs_.size() - 1, local + 1, steps);
            return;
        }
        if (keywords.array) {
            if (keywords.items) gather(*keywords.items, level + 1, refs, local, steps);
            return;
        }
        if (keywords.properties) {
            for (const auto& [name, property] : keywords.properties->items()) {
                fields_.push_back(ProbeField{&property, refs, level + 1});
            }
        }
        for (const Json* list : keywords.lists) {
            if (!list) continue;
            for (const Json& part : *list) gather(part, level, refs, local, steps);
        }
    }

    const Json& document_;
    const std::vector<std::string_view>& outer_;
    std::vector<ProbeField> fields_;
    std::vector<ProbeRef> refs_;
};

}  // namespace

// Shared references multiply a tree with every level, so the depth a tree can show whole depends
// on the schema: the deepest that fits a share of the allowance is taken, and where that cut a
// field the depth marker says so. Only when even its first level does not fit does the tree take
// the whole allowance and end where that does.
std::vector<FieldDoc> fields_from_schema(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    IndexScope index(document);
    const FactsScope facts(document, index.index());
    auto attempt = [&](unsigned depth_limit, std::size_t allowance) {
        Visited trial = visited;
        trial.depth_limit = depth_limit;
        trial.nodes_left = allowance;
        trial.cut = false;
        trial.deepest_within_limit = 0;
        auto fields = fields_at(document, schema, level, trial);
        return std::pair{std::move(fields), std::move(trial)};
    };
    auto commit = [&](std::pair<std::vector<FieldDoc>, Visited> done, std::size_t allowance) {
        visited.nodes_left -= allowance - done.second.nodes_left;
        visited.cut = visited.cut || done.second.cut;
        return std::move(done.first);
    };
    const std::size_t share = std::min(visited.nodes_left, max_tree_nodes);
    // The probe counts what the walk keeps, not what it builds only to name a label, so the walk
    // may still not fit; then the deepest limit that does is searched for below it.
    const unsigned probed = DepthProbe(document, visited).deepest_fitting(schema, level, visited.depth_limit, share);
    if (probed > level) {
        auto tried = attempt(probed, share);
        if (!tried.second.cut) return commit(std::move(tried), share);
        unsigned fits = level, fails = probed;
        // A limit deeper than every level a cut walk met within its limit walks the same way up
        // to the cut, so it is cut too and need not be walked.
        unsigned cut_within = tried.second.deepest_within_limit;
        std::optional<std::pair<std::vector<FieldDoc>, Visited>> best;
        while (fails - fits > 1) {
            const unsigned middle = fits + (fails - fits) / 2;
            if (middle > cut_within) {
                fails = middle;
                continue;
            }
            auto next = attempt(middle, share);
            if (next.second.cut) {
                fails = middle;
                cut_within = std::min(cut_within, next.second.deepest_within_limit);
            } else {
                fits = middle;
                best = std::move(next);
            }
        }
        if (best) return commit(std::move(*best), share);
    }
    return commit(attempt(level + 1, visited.nodes_left), visited.nodes_left);
}

std::vector<FieldDoc> fields_from_json_schema(const Json& schema) {
    Visited visited;
    return fields_from_schema(schema, schema, 0, visited);
}

namespace {

// Past the depth limit an example goes on with only what is required, this many levels more; a
// required chain longer than that ends in its declared type.
constexpr unsigned max_minimal_levels = 24;
// A reference may be expanded this often on one path once the example holds only what is required:
// a cycle whose required members lead back to it cannot be met, and ends there.
constexpr std::ptrdiff_t max_reference_reentries = 2;
// Distinct references open at once on one path of an example: each holds the frames of its
// combiners, several times larger under the sanitizers, so a long chain ends in its declared type
// well before the end of the stack. Real documents open a few dozen.
constexpr std::size_t max_example_refs = 256;

// Alternatives are tried after the first when its value does not fit, while the walk has this
// many nodes left.
constexpr std::size_t min_nodes_to_try = 2'000;

// Whether a schema says something of its value beside its lists of alternatives, so that an
// alternative's value must be made together with it; a second list does too.
bool constrains_beside_alternatives(const Json& schema) {
    return std::any_of(schema.items().begin(), schema.items().end(), [](const auto& entry) {
        const std::string& key = entry.key();
        return key == "properties" || key == "required" || key == "type" || key == "items" || key == "additionalProperties";
    });
}

// Whether an allOf part holds nothing but lists of alternatives.
bool holds_only_lists(const Json& part) {
    return part.is_object() && !part.empty() && std::all_of(part.items().begin(), part.items().end(), [](const auto& entry) {
        return (entry.key() == "oneOf" || entry.key() == "anyOf") && entry.value().is_array();
    });
}

// One list of alternatives a value must meet: the schema's own, or one an allOf part holds alone,
// as a merge leaves the lists of its later parts.
struct AlternativeList {
    const Json* list;
    bool one_of;
};

// The schema's lists of alternatives, its own first; those of its allOf where every part is one.
std::vector<AlternativeList> lists_to_meet(const Json& schema) {
    std::vector<AlternativeList> lists;
    auto add = [&](const Json& owner) {
        for (const char* key : {"oneOf", "anyOf"}) {
            const Json* list = list_member(owner, key);
            if (list && !list->empty()) lists.push_back({list, key == std::string_view("oneOf")});
        }
    };
    add(schema);
    if (const Json* all = list_member(schema, "allOf"); all && std::all_of(all->begin(), all->end(), holds_only_lists)) {
        for (const Json& part : *all) add(part);
    }
    return lists;
}

// The schema without its lists of alternatives, and with the alternatives given in their place,
// as one allOf. Made-up texts of the whole are left out: they did not fit it.
Json with_alternatives(const Json& schema, std::span<const Json* const> alternatives) {
    Json rest = Json::object();
    for (const auto& [name, value] : schema.items()) {
        if (name == "example" || name == "examples" || name == "default" || name == "oneOf" || name == "anyOf") continue;
        if (name == "allOf" && value.is_array() && std::all_of(value.begin(), value.end(), holds_only_lists)) continue;
        rest[name] = value;
    }
    if (alternatives.empty()) return rest;
    Json parts = Json::array({std::move(rest)});
    for (const Json* alternative : alternatives) parts.push_back(*alternative);
    return Json{{"allOf", std::move(parts)}};
}

// The schema a chain of references leads to, or the schema itself.
const Json& followed(const Json& document, const Json& schema) {
    const Json* target = &schema;
    for (std::size_t hops = 0; hops < max_open_refs; ++hops) {
        auto reference = text_member(*target, "$ref");
        const Json* next = reference ? find_ref(document, *reference) : nullptr;
        if (!next) break;
        target = next;
    }
    return *target;
}

// Whether an alternative, its references followed, is a schema already being made together with
// the rest at this place of the value: the same node, or a copy of it a merge made. It adds
// nothing there, and expanding it again would not end.
bool being_combined(const Visited& visited, const Json& target, unsigned level) {
    return std::any_of(visited.combined.begin(), visited.combined.end(), [&](const auto& entry) {
        return entry.second == level && (entry.first == &target || *entry.first == target);
    });
}

// Makes the object `value`, made from `own`, fail `other` as well: a member `other` gives a kind
// and `own` leaves free takes a value of another kind, here or in a member both describe. Where
// alternatives differ only by members none requires, that is the one way a value meets exactly one.
bool break_alternative(const Json& document, Json& value, const Json& own, const Json& other);

// The same with `own` read as one schema, and with the properties of `other` read as one.
bool break_merged(const Json& document, Json& value, const Json& mine, const Json& theirs) {
    if (!value.is_object()) return false;
    const Json* their_properties = object_member(theirs, "properties");
    if (!their_properties) return false;
    const Json* my_properties = object_member(mine, "properties");
    const Json* others = member(mine, "additionalProperties");
    const bool closed = others && others->is_boolean() && !others->get<bool>();
    for (const auto& [name, property] : their_properties->items()) {
        if ((my_properties && my_properties->contains(name)) || closed || value.contains(name)) continue;
        const std::string kind = spec::value_kind(document, property);
        if (kind.empty()) continue;
        value[name] = kind == "string" ? Json(0) : Json("");
        return true;
    }
    for (const auto& [name, property] : their_properties->items()) {
        if (!my_properties || !my_properties->contains(name) || !value.contains(name)) continue;
        if (break_alternative(document, value[name], (*my_properties)[name], property)) return true;
    }
    return false;
}

bool break_alternative(const Json& document, Json& value, const Json& own, const Json& other) {
    return value.is_object() &&
           break_merged(document, value, merged_all_of(document, own), merged_all_of(document, other, true));
}

// Makes a value of one oneOf alternative, made from `own`, fail each other alternative it meets.
// Each alternative looked at is charged to the walk. `mine` is `own` read as one schema, made once
// for all the alternatives, and all the lists, it is set against.
void exclude_others(const Json& document, const Json& alternatives, const Json& chosen, const Json& own, Json& value,
                    Visited& visited, std::optional<Json>& mine) {
    for (const Json& other : alternatives) {
        if (&other == &chosen || is_null_schema(other)) continue;
        if (!take_node(visited)) return;
        if (!value.is_object()) continue;
        // An alternative without properties gives nothing to break, whether the value meets it
        // or not: it is not checked, which is most of the work for alternatives that lead back.
        const Json theirs = merged_all_of(document, other, true);
        if (!member(theirs, "properties") || !fits_schema(document, other, value, visited.direction)) continue;
        if (!mine) mine = merged_all_of(document, own);
        break_merged(document, value, *mine, theirs);
    }
}

void exclude_others(const Json& document, const Json& alternatives, const Json& chosen, const Json& own, Json& value,
                    Visited& visited) {
    std::optional<Json> mine;
    exclude_others(document, alternatives, chosen, own, value, visited, mine);
}

Json only_required(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    visited.minimal = true;
    Json example = example_from_schema(document, schema, level, visited);
    visited.minimal = false;
    return example;
}

}  // namespace

Json example_from_schema(const Json& document, const Json& schema, unsigned level, Visited& visited) {
    const IndexScope index(document);
    if (level > max_schema_level && !visited.minimal) return only_required(document, schema, level, visited);
    if (level > max_schema_level + max_minimal_levels) return example_of_declared_type(schema);
    if (!take_node(visited)) return std::string(cut_marker);
    if (auto reference = text_member(schema, "$ref")) {
        const Json* target = find_ref(document, *reference);
        if (!target) return nullptr;
        // A reference being expanded is a cycle: it goes on with what the schema requires, which
        // ends where the cycle is optional.
        const auto entered = std::count(visited.refs.begin(), visited.refs.end(), *reference);
        if (entered > 0 && !visited.minimal) return only_required(document, schema, level, visited);
        if (entered > max_reference_reentries || visited.refs.size() >= max_example_refs)
            return example_of_declared_type(*target);
        // Depth counts levels of the value: references and combinators add none, so long
        // allOf chains keep their members.
        visited.refs.emplace_back(*reference);
        auto example = example_from_schema(document, *target, level, visited);
        visited.refs.pop_back();
        return example;
    }
    if (const Json* constant = member(schema, "const")) return *constant;
    if (const Json* example = member(schema, "example"); example && example_fits(document, schema, *example, visited.direction))
        return *example;
    if (const Json* examples = list_member(schema, "examples");
        examples && !examples->empty() && example_fits(document, schema, examples->front(), visited.direction))
        return examples->front();
    if (const Json* fallback = member(schema, "default"); fallback && example_fits(document, schema, *fallback, visited.direction))
        return *fallback;
    if (const Json* values = list_member(schema, "enum"); values && !values->empty()) return values->front();
    if (visited.minimal && is_nullable(document, schema)) return nullptr;
    // An allOf of nothing but lists of alternatives is what a merge leaves: it is met list by list.
    if (const Json* all = list_member(schema, "allOf");
        all && !all->empty() && !std::all_of(all->begin(), all->end(), holds_only_lists)) {
        std::vector<const Json*> values;
        part_values(document, schema, values, 0);
        for (const Json* value : values) {
            if (example_fits(document, schema, *value, visited.direction)) return *value;
        }
        return example_from_schema(document, merged_all_of(document, schema), level, visited);
    }
    // Each list is met by one of its alternatives, all made together with the rest of the schema,
    // and the value is made to fail each oneOf's other alternatives.
    if (const auto lists = lists_to_meet(schema);
        !lists.empty() && (lists.size() > 1 || constrains_beside_alternatives(schema))) {
        // The first alternative of the kind the rest of the schema allows: another could not meet it.
        const Json* type = member(schema, "type");
        const std::string own_kind = type ? spec::value_kind(document, Json{{"type", *type}}) : "";
        std::vector<const Json*> picks;
        picks.reserve(lists.size());
        for (const AlternativeList& taken : lists) {
            const Json* chosen = nullptr;
            for (const Json& alternative : *taken.list) {
                if (own_kind.empty()) break;
                const std::string kind = spec::value_kind(document, alternative);
                if (!is_null_schema(alternative) && (kind.empty() || kind == own_kind)) {
                    chosen = &alternative;
                    break;
                }
            }
            picks.push_back(chosen ? chosen : chosen_alternative(document, *taken.list, visited));
        }
        if (std::any_of(picks.begin(), picks.end(), [](const Json* pick) { return pick != nullptr; })) {
            // The value of one choice for each list, and whether it fits the schema.
            auto made = [&](const std::vector<const Json*>& chosen) -> std::pair<Json, bool> {
                // An alternative already being made at this place of the value is met already: a
                // cycle through the allOf, or a list a merge brought back, ends there.
                std::vector<const Json*> added;
                for (const Json* pick : chosen) {
                    if (!pick) continue;
                    const Json& target = followed(document, *pick);
                    if (being_combined(visited, target, level)) continue;
                    added.push_back(pick);
                    visited.combined.emplace_back(&target, level);
                }
                const Json both = with_alternatives(schema, added);
                Json value = example_from_schema(document, both, level, visited);
                visited.combined.resize(visited.combined.size() - added.size());
                std::vector<const Json*> all_chosen;
                for (const Json* pick : chosen) {
                    if (pick) all_chosen.push_back(pick);
                }
                std::optional<Json> with_all;
                const Json& whole = added.size() == all_chosen.size() ? both : with_all.emplace(with_alternatives(schema, all_chosen));
                bool one_of = false;
                std::optional<std::vector<std::string>> required;
                for (std::size_t i = 0; i < lists.size(); ++i) {
                    if (!lists[i].one_of || !chosen[i]) continue;
                    if (!required && value.is_object()) required = all_required_names(document, whole);
                    if (required) meet_one_alternative(document, *required, *lists[i].list, *chosen[i], value);
                    one_of = true;
                }
                if (visited.minimal) return {std::move(value), true};
                if (example_fits(document, schema, value, visited.direction)) return {std::move(value), true};
                if (!one_of) return {std::move(value), false};
                std::optional<Json> merged_whole;
                for (std::size_t i = 0; i < lists.size(); ++i) {
                    if (lists[i].one_of && chosen[i])
                        exclude_others(document, *lists[i].list, *chosen[i], whole, value, visited, merged_whole);
                }
                const bool fits = example_fits(document, schema, value, visited.direction);
                return {std::move(value), fits};
            };
            auto first = made(picks);
            if (first.second) return std::move(first.first);
            // Then every other choice, the last list's changing first. Each try is charged a node
            // an alternative, as it checks the value against each: many lists get few tries.
            std::vector<std::vector<const Json*>> choices(lists.size());
            std::size_t alternatives = 0;
            for (std::size_t i = 0; i < lists.size(); ++i) {
                choices[i].push_back(picks[i]);
                for (const Json& alternative : *lists[i].list) {
                    if (&alternative != picks[i] && !is_null_schema(alternative)) choices[i].push_back(&alternative);
                }
                alternatives += lists[i].list->size();
            }
            std::vector<std::size_t> at(lists.size(), 0);
            auto next = [&] {
                for (std::size_t i = lists.size(); i-- > 0;) {
                    if (++at[i] < choices[i].size()) return true;
                    at[i] = 0;
                }
                return false;
            };
            while (next()) {
                if (visited.nodes_left < min_nodes_to_try + alternatives) break;
                visited.nodes_left -= alternatives;
                std::vector<const Json*> chosen(lists.size());
                for (std::size_t i = 0; i < lists.size(); ++i) chosen[i] = choices[i][at[i]];
                const bool was_cut = visited.cut;
                auto candidate = made(chosen);
                if (!visited.cut && candidate.second) return std::move(candidate.first);
                visited.cut = was_cut;
            }
            return std::move(first.first);
        }
    }
    // The schema's own type and properties, then each combinator's part: the value has to satisfy all.
    Json whole;
    const auto type = type_of(schema);
    if (type && *type == "array") {
        const Json* items = member(schema, "items");
        const auto min_items = number_member(schema, "minItems");
        const auto max_items = number_member(schema, "maxItems");
        whole = Json::array();
        if ((!max_items || *max_items >= 1) && (!visited.minimal || (min_items && *min_items >= 1))) {
            Json item = items ? example_from_schema(document, *items, level + 1, visited) : Json(nullptr);
            // An item of alternatives that it cannot meet exactly one of (two that accept the same
            // values admit none) is left out of an array that may be empty.
            const Json* item_schema = items;
            if (auto reference = items ? text_member(*items, "$ref") : std::nullopt) item_schema = find_ref(document, *reference);
            const bool unmet = (!min_items || *min_items < 1) && item_schema && list_member(*item_schema, "oneOf") &&
                               !example_fits(document, *items, item, visited.direction);
            if (!unmet) whole.push_back(item);
            const bool unique = bool_member(schema, "uniqueItems");
            while (min_items && *min_items <= 64 && whole.size() < static_cast<std::size_t>(*min_items)) {
                if (!unique) {
                    whole.push_back(item);
                } else if (auto other = distinct_item(document, items, item, whole.size())) {
                    whole.push_back(std::move(*other));
                } else {
                    break;
                }
            }
        }
    } else if ((type && *type == "object") || (!type && member(schema, "properties"))) {
        whole = example_of_object(document, schema, level, visited);
    } else if (type) {
        whole = example_of_declared_type(schema);
    }
    const Json* all = list_member(schema, "allOf");
    if (all) {
        for (const Json& part : *all) merge_example(whole, example_from_schema(document, part, level, visited));
    }
    const Json* one_of = list_member(schema, "oneOf");
    const auto lists = alternative_lists(schema);
    const Json own = lists.size() == 1 ? whole : Json();
    const Json* chosen = nullptr;
    for (const Json* list : lists) {
        const Json* alternative = chosen_alternative(document, *list, visited);
        if (!alternative) continue;
        chosen = alternative;
        merge_example(whole, example_from_schema(document, *alternative, level, visited));
        if (list == one_of) meet_one_alternative(document, schema, *list, *alternative, whole);
    }
    // The first alternative's value may fit another as well, or miss the rest of the schema:
    // another alternative's may not. Each try is charged, and one the bound cuts is dropped.
    if (chosen && lists.size() == 1 && lists.front() == one_of && !visited.minimal &&
        !example_fits(document, schema, whole, visited.direction)) {
        exclude_others(document, *one_of, *chosen, *chosen, whole, visited);
    }
    if (chosen && lists.size() == 1 && !visited.minimal && !example_fits(document, schema, whole, visited.direction)) {
        for (const Json& alternative : *lists.front()) {
            if (&alternative == chosen || is_null_schema(alternative)) continue;
            if (visited.nodes_left < min_nodes_to_try) break;
            const bool was_cut = visited.cut;
            Json candidate = own;
            merge_example(candidate, example_from_schema(document, alternative, level, visited));
            if (lists.front() == one_of) {
                meet_one_alternative(document, schema, *one_of, alternative, candidate);
                exclude_others(document, *one_of, alternative, alternative, candidate, visited);
            }
            if (!visited.cut && example_fits(document, schema, candidate, visited.direction)) return candidate;
            visited.cut = was_cut;
        }
    }
    if (whole.is_null() && all) return Json::object();
    if (whole.is_null() && !type) return example_of_text(schema);
    return whole;
}

}  // namespace morvane::engine::spec
