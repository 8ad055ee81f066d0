/*
 * Works out whether a reply meets its assertions and says in words why one fails.
 * evaluate_assertion fetches the actual value as text, fills the placeholders of the expected text
 * and hands both to typed_reason or assert_reason, which return nothing for a pass and a sentence
 * for a failure. The scope is shared by the assertions of a list, and its parsed body is built on
 * first use and kept. Secrets are filled in after variables, so that their values can be taken out
 * of the result again. assert_target serves the step before that: it walks the chain's edges
 * backwards to find whose response is to be judged.
 */
#include "morvane/engine/chain/assertions.hpp"

#include <deque>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "morvane/engine/chain/conditions.hpp"
#include "morvane/engine/chain/declared.hpp"
#include "morvane/engine/chain/predicates.hpp"
#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/path/select.hpp"
#include "morvane/engine/redactor.hpp"
#include "morvane/engine/substitute.hpp"
#include "morvane/schema/json_text.hpp"

namespace morvane::engine::chain {

namespace {

using schema::AssertOp;
using schema::AssertSource;
using schema::Json;

// A value, nothing, or a selection error that ends the assertion. `is_string` says whether the
// value is text or the JSON writing of a number, boolean, null, list or object.
struct Fetched {
    std::optional<std::string> value;
    std::optional<std::string> error;
    // Headers, variables and cookies keep this default. Status, duration, size and computed
    // lengths set it false, so typed_reason reads "200" as the number 200 and not as a JSON
    // string.
    bool is_string = true;
};

// A script's `items.length` reads a list's or a text's length where no member of that name is
// there, as JavaScript does, a text's in UTF-16 units.
std::optional<std::size_t> length_of_parent(const path::Document& document, std::string_view path) {
    constexpr std::string_view member = "length";
    if (!std::holds_alternative<Json>(document.root) || !path.ends_with(member)) return std::nullopt;
    // `items.length` leaves `items.`, and the dot goes below. A bare `length` leaves an empty
    // parent, which selects with an empty path. `wavelength` leaves `wave`, which has no dot at
    // its end, so it is an ordinary member name and yields nothing.
    std::string_view parent = path.substr(0, path.size() - member.size());
    if (!parent.empty() && !parent.ends_with('.')) return std::nullopt;
    if (!parent.empty()) parent.remove_suffix(1);
    const path::Selection selection = path::select(document, parent);
    const auto* selected = std::get_if<std::optional<path::Selected>>(&selection);
    // A selection error on the parent counts as nothing here, since the caller has already
    // selected the full path without one.
    if (!selected || !*selected) return std::nullopt;
    if ((*selected)->is_string) {
        std::size_t units = 0;
        // A code point above 0xFFFF takes a surrogate pair in UTF-16: "a" followed by U+1F600
        // gives 1 + 2 = 3.
        for (const char32_t c : path::decode_utf8((*selected)->text)) units += c > 0xFFFF ? 2 : 1;
        return units;
    }
    // A selection that is not text arrives as JSON writing, so it is parsed again to be counted.
    // An object, number or boolean has no length here and yields nothing.
    const Json value = schema::parse_json_or_discarded((*selected)->text);
    if (value.is_array()) return value.size();
    return std::nullopt;
}

// Finds the text to judge. An empty result means nothing is there and leaves the verdict to the
// operator, while an error fails the assertion whatever the operator is. Variables and cookies are
// looked up without a response; the other sources yield nothing when there is none.
Fetched fetch_actual(const schema::Assertion& assertion, const AssertionScope& scope) {
    const std::string path = assertion.path.value_or("");
    const protocol::EngineResponse* response = scope.response.get();
    switch (assertion.source) {
    case AssertSource::Status:
        if (response) return {std::to_string(response->status), {}, false};
        return {};
    case AssertSource::Body: {
        if (!response) return {};
        const auto& document = scope.body()->document();
        if (!document) {
            // Plain text has nothing to select; a document past the readers' limits says why.
            const std::string_view body = response->body;
            // A body of blanks alone gives npos, which must be tested before the index is used. A
            // body like "\n <a" counts as markup, so its parse error is reported, while a plain
            // "hello" simply has nothing at the path.
            const std::size_t start = body.find_first_not_of(" \t\r\n");
            const bool markup = start != std::string_view::npos && body[start] == '<';
            if (markup || path::nests_deeper_than(body, path::max_json_nesting)) {
                return {{}, fmt::format("the body could not be read: {}", document.error().message)};
            }
            return {};
        }
        const path::Selection selection = path::select(*document, path);
        if (const auto* error = std::get_if<path::SelectError>(&selection)) return {{}, error->display()};
        const auto& selected = std::get<std::optional<path::Selected>>(selection);
        if (selected) return {selected->text, {}, selected->is_string};
        // Tried last, so a member really called `length` wins over the computed one.
        if (auto length = length_of_parent(*document, path)) return {std::to_string(*length), {}, false};
        return {};
    }
    case AssertSource::Header:
        if (response) return {response->header(path), {}};
        return {};
    case AssertSource::Var: {
        const auto found = scope.variables.find(path);
        if (found != scope.variables.end()) return {found->second, {}};
        return {};
    }
    case AssertSource::Duration:
        if (response) return {std::to_string(response->duration_ms), {}, false};
        return {};
    case AssertSource::Size:
        // The size of `body_bytes` is used when the response carries it, otherwise the size of the
        // text body.
        if (response)
            return {std::to_string(response->body_bytes ? response->body_bytes->size() : response->body.size()), {}, false};
        return {};
    case AssertSource::Cookie:
        // The first cookie with exactly this name wins; later ones of the same name are not looked
        // at.
        for (const protocol::CookieInfo& cookie : scope.cookies) {
            if (cookie.name == path) return {cookie.value, {}};
        }
        return {};
    }
    return {};
}

}  // namespace

// Builds the parsed body on the first call and returns the same one afterwards, so many body
// assertions share one ParsedBody. The pointer leads into this scope and lasts no longer than it.
// It is null without a response, which fetch_actual rules out before it dereferences the result.
const path::ParsedBody* AssertionScope::body() const {
    if (!response) return nullptr;
    if (!body_) body_.emplace(response->body);
    return &*body_;
}

namespace {

std::string not_present(const schema::Assertion& assertion) {
    return fmt::format("not present (nothing at {})", source_label(assertion));
}

// Handles the four orderings and Between. The actual value is read first, so a missing or
// non-numeric one fails with its own message even when the expected text is malformed too.
std::optional<std::string> numeric_reason(const schema::Assertion& assertion, const std::optional<std::string>& actual,
                                          const std::string& expected) {
    const auto act = actual ? parse_number(*actual) : std::nullopt;
    if (!act) return not_a_number(assertion, actual);
    if (assertion.op == AssertOp::Between) {
        const auto range = parse_range(expected);
        if (!range) return fmt::format("expected a range like \"1..10\" (or \"1,10\"), got {}", quoted_form(expected));
        // Both ends belong to the range: "1..10" accepts 1 and 10 and refuses 10.5.
        if (*act < range->first || *act > range->second) {
            return fmt::format("expected between {} and {} (inclusive), got {}", trim_num(range->first),
                               trim_num(range->second), trim_num(*act));
        }
        return std::nullopt;
    }
    const auto exp = parse_number(expected);
    if (!exp) return fmt::format("expected value {} is not a number (this is a numeric comparison)", quoted_form(expected));
    std::string_view sign;
    bool passes = false;
    switch (assertion.op) {
    case AssertOp::Gt: sign = ">", passes = *act > *exp; break;
    case AssertOp::Gte: sign = ">=", passes = *act >= *exp; break;
    case AssertOp::Lt: sign = "<", passes = *act < *exp; break;
    // The default stands for Lte: assert_reason sends only five operators here, and Between has
    // returned above.
    default: sign = "<=", passes = *act <= *exp; break;
    }
    if (passes) return std::nullopt;
    return fmt::format("expected {} {}, got {}", sign, trim_num(*exp), trim_num(*act));
}

// Counts what the text holds, not what its source was: `[1,2,3]` is 3 array items, `{"a":1}` is 1
// object key, and anything else is counted in characters, so a status of 200 has length 3.
std::optional<std::string> length_reason(const std::string& actual, const std::string& expected) {
    const auto predicate = NumPredicate::parse(expected);
    if (!predicate) {
        return fmt::format("expected a count like \"3\", \">=1\", \"<10\" or \"1..5\", got {}", quoted_form(expected));
    }
    std::size_t count = 0;
    std::string_view unit = "characters";
    // Text nested past the bound is never parsed. The discarded value is neither array nor object,
    // so such text is counted in characters.
    const Json json = path::nests_deeper_than(actual, path::max_json_nesting) ? Json(Json::value_t::discarded)
                                                                               : schema::parse_json_or_discarded(actual);
    if (json.is_array()) {
        count = json.size(), unit = "array items";
    } else if (json.is_object()) {
        count = json.size(), unit = "object keys";
    } else {
        // Counts code points, unlike length_of_parent, which counts UTF-16 units: U+1F600 is 1
        // here and 2 there.
        count = path::decode_utf8(actual).size();
    }
    if (predicate->holds(count)) return std::nullopt;
    return fmt::format("expected length {}, got {} ({})", predicate->describe(), count, unit);
}

// Serves both In (`wanted` true) and NotIn (`wanted` false); the assertion passes when finding the
// value agrees with `wanted`.
std::optional<std::string> membership_reason(bool wanted, const std::string& actual, const std::string& expected) {
    const std::vector<std::string> items = parse_list(expected);
    // Blanks around the actual value do not count in the comparison, but the messages quote it
    // untrimmed.
    const std::string_view trimmed = path::trim_unicode(std::string_view(actual));
    const bool found = std::find(items.begin(), items.end(), trimmed) != items.end();
    if (found == wanted) return std::nullopt;
    if (wanted) return fmt::format("{} is not one of [{}]", quoted_form(actual), fmt::join(items, ", "));
    return fmt::format("{} is one of [{}]", quoted_form(actual), fmt::join(items, ", "));
}

std::optional<std::string> matches_reason(const schema::Assertion& assertion, const std::optional<std::string>& actual,
                                          const std::string& expected) {
    RE2::Options options;
    options.set_log_errors(false);
    // The pattern is compiled before the actual value is looked at, so a broken expression is
    // reported even when there is nothing to match. Logging is off because the error goes into the
    // message instead.
    const RE2 pattern(expected, options);
    if (!pattern.ok()) return fmt::format("{} is not a valid regular expression: {}", quoted_form(expected), pattern.error());
    if (!actual) return not_present(assertion);
    // A match anywhere in the text is enough: `20` matches "1200". A pattern that must cover the
    // whole text needs `^` and `$`.
    if (RE2::PartialMatch(*actual, pattern)) return std::nullopt;
    return fmt::format("{} does not match /{}/", quoted_form(*actual), expected);
}

// An indent of -1 keeps the JSON on one line. Invalid UTF-8 is written as a replacement character,
// because the default handler would throw and the values shown here can come from a reply.
std::string json_written(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// JSON text read with the body's own nesting bound; discarded when it is not JSON.
Json json_of(std::string_view text) {
    if (path::nests_deeper_than(text, path::max_json_nesting)) return Json(Json::value_t::discarded);
    return schema::parse_json_or_discarded(text);
}

// Equality as a deep comparison of JSON values: types count, the order of object keys does not.
bool same_value(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes a search in one direction is enough: if all keys of `a` are in `b`, no
        // room is left for an extra key in `b`.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_value(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    // Reached for scalars and for values of different types. Numbers compare by value, so 1 equals
    // 1.0, while 1 and "1" differ.
    return a == b;
}

// The length of a text, list or object; nothing for any other value.
std::optional<std::size_t> sized(const Json& value) {
    // Text is measured in bytes. The callers only ask whether the result is zero, so the unit
    // makes no difference to them.
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (value.is_array() || value.is_object()) return value.size();
    return std::nullopt;
}

// Follows JavaScript: null, false, 0 and empty text are false, while an empty list or object and
// the text "0" are true.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return true;
}

// The typed comparisons: the actual value as the JSON it is (a text source is a JSON string),
// `expected` as JSON text, or for `is` one word naming what the value must be.
std::optional<std::string> typed_reason(const schema::Assertion& assertion, const std::optional<std::string>& actual,
                                        bool is_string, const std::string& expected) {
    const AssertOp op = assertion.op;
    std::optional<Json> value;
    // The source decides the type. A header holding 200 becomes the string "200" and is not the
    // same as the expected JSON 200, whereas a status of 200 becomes a number and is.
    if (actual) value = is_string ? Json(*actual) : json_of(*actual);
    // Handled before `expected` is read as JSON, because words such as `defined` are not JSON.
    if (op == AssertOp::Is) {
        static constexpr std::string_view words = "defined, absent, present, truthy, falsy, empty, notEmpty, number";
        // A missing value fails any test made through this helper; `defined`, `absent` and `falsy`
        // look at the missing value themselves. A JSON null is therefore defined and falsy, but
        // neither absent nor present.
        const auto kind = [&](auto test) { return value && test(*value); };
        bool holds = false;
        if (expected == "defined") holds = value.has_value();
        else if (expected == "absent") holds = !value;
        else if (expected == "present") holds = kind([](const Json& v) { return !v.is_null(); });
        else if (expected == "truthy") holds = kind(truthy);
        else if (expected == "falsy") holds = !value || !truthy(*value);
        else if (expected == "empty") holds = kind([](const Json& v) { return sized(v) && *sized(v) == 0; });
        else if (expected == "notEmpty") holds = kind([](const Json& v) { return sized(v) && *sized(v) > 0; });
        else if (expected == "number") holds = kind([](const Json& v) { return v.is_number(); });
        else return fmt::format("expected one of {} for `is`, got {}", words, quoted_form(expected));
        if (holds) return std::nullopt;
        if (!value) return fmt::format("expected {}, got nothing (nothing at {})", expected, source_label(assertion));
        return fmt::format("expected {}, got {}", expected, json_written(*value));
    }
    const Json wanted = json_of(expected);
    // Text has to be written with its quotes: `"abc"` is accepted, a bare `abc` ends here.
    if (wanted.is_discarded()) return fmt::format("expected value {} is not JSON (this comparison keeps JSON types)", quoted_form(expected));
    switch (op) {
    case AssertOp::Same:
        if (!value) return not_present(assertion);
        if (same_value(*value, wanted)) return std::nullopt;
        return fmt::format("expected {}, got {}", json_written(wanted), json_written(*value));
    case AssertOp::NotSame:
        // Nothing at the path satisfies NotSame, while Same above reports it as not present.
        if (!value || !same_value(*value, wanted)) return std::nullopt;
        return fmt::format("expected anything but {}, got it", json_written(wanted));
    default: break;
    }
    // Only Has and HasNot come this far, and both fail on a missing value. That differs from
    // NotContains in assert_reason, which passes when there is nothing.
    if (!value) return not_present(assertion);
    bool found = false;
    if (value->is_array()) {
        // List items are compared with their types, so `[1,"2"]` does not have the number 2. Text
        // inside text, in the branch below, is a plain substring search.
        for (const Json& item : *value) found = found || same_value(item, wanted);
    } else if (value->is_string() && wanted.is_string()) {
        found = value->get_ref<const std::string&>().find(wanted.get_ref<const std::string&>()) != std::string::npos;
    } else {
        return fmt::format("expected a list or a text to look in, got {}", json_written(*value));
    }
    // Has passes when the item was found and HasNot when it was not, so one comparison settles
    // both.
    if (found == (op == AssertOp::Has)) return std::nullopt;
    if (op == AssertOp::Has) return fmt::format("{} does not include {}", json_written(*value), json_written(wanted));
    return fmt::format("{} includes {}", json_written(*value), json_written(wanted));
}

}  // namespace

// Compares as text and returns nothing for a pass. The first switch holds the operators that
// decide for themselves what a missing value means; those in the second need a value, so the check
// between the two covers them together. An operator moved from one to the other changes its
// verdict on missing values.
std::optional<std::string> assert_reason(const schema::Assertion& assertion, const std::optional<std::string>& actual,
                                         const std::string& expected, const AssertionScope& scope) {
    const AssertOp op = assertion.op;
    switch (op) {
    case AssertOp::Eq: {
        const std::string act = actual.value_or("");
        // A missing value fails even when the expected text is empty, though the message then
        // shows both sides as empty text.
        if (actual && act == expected) return std::nullopt;
        return fmt::format("expected {}, got {}", quoted_form(expected), quoted_form(act));
    }
    case AssertOp::Ne:
        if (!actual || *actual != expected) return std::nullopt;
        return fmt::format("expected anything but {}, got it", quoted_form(expected));
    case AssertOp::NotContains:
        if (!actual || actual->find(expected) == std::string::npos) return std::nullopt;
        return fmt::format("{} contains {}", quoted_form(*actual), quoted_form(expected));
    case AssertOp::Gt:
    case AssertOp::Gte:
    case AssertOp::Lt:
    case AssertOp::Lte:
    case AssertOp::Between: return numeric_reason(assertion, actual, expected);
    case AssertOp::IsEmpty: {
        // Nothing, empty text, `[]` and `{}` count as empty, the last two also with blanks around
        // them.
        if (!actual || actual->empty()) return std::nullopt;
        const std::string_view trimmed = path::trim_unicode(std::string_view(*actual));
        if (trimmed == "[]" || trimmed == "{}") return std::nullopt;
        return fmt::format("expected empty, got {}", quoted_form(*actual));
    }
    case AssertOp::NotIn:
        // A missing value is in no list, so NotIn passes; In falls to the second switch and
        // reports it as not present.
        if (!actual) return std::nullopt;
        return membership_reason(false, *actual, expected);
    case AssertOp::Matches: return matches_reason(assertion, actual, expected);
    case AssertOp::Schema: return schema_reason(assertion, expected, scope);
    default: break;
    }
    if (!actual) return not_present(assertion);
    const std::string& act = *actual;
    switch (op) {
    case AssertOp::Contains:
        if (act.find(expected) != std::string::npos) return std::nullopt;
        return fmt::format("{} does not contain {}", quoted_form(act), quoted_form(expected));
    case AssertOp::StartsWith:
        if (act.starts_with(expected)) return std::nullopt;
        return fmt::format("{} does not start with {}", quoted_form(act), quoted_form(expected));
    case AssertOp::EndsWith:
        if (act.ends_with(expected)) return std::nullopt;
        return fmt::format("{} does not end with {}", quoted_form(act), quoted_form(expected));
    // A value that is there but empty, such as a header without content, fails with its own
    // message.
    case AssertOp::Exists:
        if (!act.empty()) return std::nullopt;
        return std::string("present but empty");
    case AssertOp::Length: return length_reason(act, expected);
    case AssertOp::In: return membership_reason(true, act, expected);
    // An operator with no case in either switch passes. The five typed ones have none, so
    // evaluate_assertion must send them to typed_reason.
    default: return std::nullopt;
    }
}

AssertionResult evaluate_assertion(const schema::Assertion& assertion, const AssertionScope& scope) {
    AssertionResult result;
    result.label = source_label(assertion);
    const Fetched actual = fetch_actual(assertion, scope);
    // A selection error ends the assertion before placeholders are filled, so the result shows the
    // expected text as it was written.
    if (actual.error) {
        result.expected = assertion.expected;
        result.message = fmt::format("{}: {}", result.label, *actual.error);
        return result;
    }
    std::vector<std::string> used;
    // Variables go in first, and a name they supply is no longer looked up among the secrets.
    // `shown` still has the placeholders of the secrets and is the form that may be displayed;
    // `expected` is the form that is compared.
    const std::string shown = assertion.expected ? resolve(*assertion.expected, scope.variables) : std::string();
    std::string expected = shown;
    for (const std::string& name : unresolved_placeholders(shown, {}))
        if (const auto secret = scope.secrets.find(name); secret != scope.secrets.end()) used.push_back(secret->second);
    if (!used.empty()) expected = resolve(shown, scope.secrets);
    const bool typed = assertion.op == AssertOp::Same || assertion.op == AssertOp::NotSame ||
                       assertion.op == AssertOp::Has || assertion.op == AssertOp::HasNot || assertion.op == AssertOp::Is;
    // Only the typed comparisons need to know whether the value was text; the others work on its
    // characters.
    const auto reason = typed ? typed_reason(assertion, actual.value, actual.is_string, expected)
                              : assert_reason(assertion, actual.value, expected, scope);
    result.actual = actual.value;
    if (assertion.expected) result.expected = expected;
    if (reason) result.message = fmt::format("{}: {}", result.label, *reason);
    result.passed = !reason;
    // The message may quote the filled-in expected text as well as the reply, so both it and the
    // actual value are filtered, and the expected text goes back to its placeholder form.
    if (!used.empty()) {
        // The reply the secret was compared with is shown too, so it is hidden wherever it stands.
        result.expected = shown;
        if (result.actual) result.actual = without_sent_values(*result.actual, used);
        if (result.message) result.message = without_sent_values(*result.message, used);
    }
    return result;
}

// Collects placeholder names from the expected texts without telling secrets from variables, and
// keeps a name once for each place that yields it. secrets_named drops the names that are not
// secrets and merges the repeats.
std::vector<std::string> secret_names_in(const std::vector<schema::Assertion>& assertions) {
    std::vector<std::string> names;
    for (const schema::Assertion& assertion : assertions) {
        if (!assertion.expected) continue;
        for (std::string& name : unresolved_placeholders(*assertion.expected, {})) names.push_back(std::move(name));
    }
    return names;
}

schema::TextMap secrets_named(const std::vector<schema::Assertion>& assertions, const schema::TextMap& secrets) {
    schema::TextMap named;
    for (const std::string& name : secret_names_in(assertions))
        if (const auto found = secrets.find(name); found != secrets.end()) named.insert_or_assign(name, found->second);
    return named;
}

// Returns one result per assertion in the same order; a failure does not stop the ones after it.
std::vector<AssertionResult> evaluate_assertions_with(const std::vector<schema::Assertion>& assertions,
                                                      const AssertionScope& scope) {
    std::vector<AssertionResult> results;
    results.reserve(assertions.size());
    for (const schema::Assertion& assertion : assertions) results.push_back(evaluate_assertion(assertion, scope));
    return results;
}

// Searches backwards from the node, breadth first, for the nearest nodes with a response. In A ->
// B -> node, B is the target if it has one, and A is reached only if B has none. Two branches that
// each end at a response make the target ambiguous.
AssertTarget assert_target(const schema::Chain& chain, const std::string& node_id,
                           const std::map<std::string, protocol::EngineResponse>& responses) {
    std::deque<std::string> queue{node_id};
    // The node itself counts as visited, so its own response is never chosen, and a cycle in the
    // edges cannot keep the search going.
    std::set<std::string> visited{node_id};
    std::set<std::string> found;
    while (!queue.empty()) {
        const std::string id = std::move(queue.front());
        queue.pop_front();
        for (const schema::ChainEdge& edge : chain.edges) {
            if (edge.target != id || !visited.insert(edge.source).second) continue;
            // A source with a response is not queued, which keeps the responses behind it from
            // being found through it.
            if (responses.contains(edge.source)) found.insert(edge.source);
            else queue.push_back(edge.source);
        }
    }
    if (found.size() == 1) return AssertTarget{responses.at(*found.begin())};
    if (found.size() > 1) return AssertTarget{AssertTarget::Ambiguous{{found.begin(), found.end()}}};
    return AssertTarget{AssertTarget::None{}};
}

// Absent texts are written as null, so the object has the same five keys whatever the outcome.
schema::Json write_json(const AssertionResult& result) {
    auto text = [](const std::optional<std::string>& value) { return value ? schema::Json(*value) : schema::Json(); };
    schema::Json out = schema::Json::object();
    out["label"] = result.label;
    out["passed"] = result.passed;
    out["actual"] = text(result.actual);
    out["expected"] = text(result.expected);
    out["message"] = text(result.message);
    return out;
}

}  // namespace morvane::engine::chain
