/*
 * Checks an incoming request against the endpoint the spec declares and returns the problems as
 * readable sentences, an empty list meaning none were found. The helpers first turn raw headers,
 * query text and cookies into the maps and lists that the validator looks names up in. Validation
 * then runs in order: required parameters, presence of a body, its media type, and last its JSON
 * content. Problems pile up across these stages, but a stage that leaves nothing more to check
 * returns early. Header lookups rely on lowercase keys, which the header map builder produces.
 */
#include "morvane/engine/mock/validate.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "morvane/engine/chain/declared.hpp"
#include "morvane/engine/chain/predicates.hpp"
#include "morvane/engine/path/chars.hpp"
#include "morvane/engine/spec/schema_check.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/json_text.hpp"

namespace morvane::engine::mock {

namespace {

// Changes only A to Z, byte by byte, so the result does not depend on the locale and UTF-8 bytes
// pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool header_value_ok(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string decode_query_part(std::string_view part) {
    std::string spaced(part);
    // Plus signs must become spaces before percent decoding; the other way round, an encoded plus
    // (%2B) would turn into a space too.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    std::string bytes = percent_decode_bytes(spaced);
    // When the decoded bytes are not UTF-8 the part is returned exactly as it was sent, with its
    // plus signs and escapes intact.
    if (!is_valid_utf8(bytes)) return std::string(part);
    return bytes;
}

bool is_json_media_type(std::string_view base) { return base == "application/json" || base.ends_with("+json"); }

// Expects both types already reduced to lowercase base types. Any two JSON types match each other,
// so application/json satisfies a declared application/problem+json.
bool compatible(std::string_view given, std::string_view declared) {
    if (given == declared || given == "*/*" || declared == "*/*") return true;
    if (is_json_media_type(given) && is_json_media_type(declared)) return true;
    if (given.ends_with("/*") || declared.ends_with("/*")) {
        return given.substr(0, given.find('/')) == declared.substr(0, declared.find('/'));
    }
    return false;
}

// What alternatives ask of an object, less the readOnly fields a request need not send.
spec::RequiredChoices asked_of_request(const spec::RequiredChoices& choices, const std::vector<spec::FieldDoc>& fields) {
    // Works on a copy, because the choices belong to the spec and must keep their readOnly names
    // for other uses.
    spec::RequiredChoices asked = choices;
    for (auto& group : asked) {
        for (auto& names : group.alternatives) {
            std::erase_if(names, [&](const std::string& name) {
                return std::any_of(fields.begin(), fields.end(),
                                   [&](const spec::FieldDoc& field) { return field.readOnly && field.name == name; });
            });
            // An alternative left asking nothing meets every body: none is refused for meeting it too.
            if (names.empty()) group.exclusive = false;
        }
    }
    return asked;
}

}  // namespace

schema::TextMap header_map(const HeaderList& headers) {
    schema::TextMap map;
    for (const auto& [name, value] : headers) {
        // A value with control or non-ASCII bytes is left out altogether, so a required header
        // sent that way counts as missing.
        if (!header_value_ok(value)) continue;
        // Names differing only in case share one entry: "Accept: a" followed by "accept: b" is
        // stored as accept with the value "a, b".
        auto [slot, inserted] = map.try_emplace(ascii_lower(name), value);
        if (!inserted) {
            slot->second += ", ";
            slot->second += value;
        }
    }
    return map;
}

// Splits on `&` and then on the first `=`: "a=1&a=2&b" gives a with "1" and b with an empty value.
schema::TextMap query_pairs(std::string_view query) {
    schema::TextMap pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        // At the last piece this moves past the size, which is what ends the loop.
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        const std::string_view name = piece.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // try_emplace keeps the first value when a name is repeated.
        pairs.try_emplace(decode_query_part(name), decode_query_part(value));
    }
    return pairs;
}

// Takes the map built by header_map, since it looks for the lowercase key. "a=1; b=2" yields a and
// b; pieces without `=` are passed over.
std::vector<std::string> cookie_names(const schema::TextMap& headers) {
    std::vector<std::string> names;
    const auto cookie = headers.find("cookie");
    if (cookie == headers.end()) return names;
    const std::string_view text = cookie->second;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos) names.emplace_back(path::trim_unicode(piece.substr(0, equals)));
    }
    return names;
}

namespace validate {

// Keeps the first type of a comma-separated list and drops its parameters: "Text/HTML;
// charset=utf-8" becomes "text/html".
std::string base_media_type(std::string_view media_type) {
    std::string_view base = media_type.substr(0, media_type.find(','));
    base = base.substr(0, base.find(';'));
    return ascii_lower(path::trim_unicode(base));
}

// Recurses through the children, so the readOnly rule holds at each depth and the recursion ends
// at fields that have none.
std::vector<schema::DeclaredField> declared_fields(const std::vector<spec::FieldDoc>& fields) {
    std::vector<schema::DeclaredField> declared;
    declared.reserve(fields.size());
    for (const spec::FieldDoc& field : fields) {
        // A readOnly field is the server's to fill: a request need not send it.
        declared.push_back({field.name, field.schemaType, field.required && !field.readOnly,
                            declared_fields(field.children), field.kind,
                            asked_of_request(field.requiredChoices, field.children)});
    }
    return declared;
}

std::vector<std::string> validate_request(const spec::ResolvedEndpoint& endpoint, const RequestView& view) {
    std::vector<std::string> problems;
    // Swagger 2.0's formData parameters are the fields of a form body.
    std::optional<schema::TextMap> form;
    const bool form_body =
        endpoint.bodyDoc && base_media_type(endpoint.bodyDoc->contentType) == "application/x-www-form-urlencoded";
    for (const spec::ParamDoc& param : endpoint.parameters) {
        if (!param.required) continue;
        // A location not handled below, or formData when the body is not URL-encoded, stays
        // present and is not reported.
        bool present = true;
        if (param.location == "formData" && form_body) {
            // The body is parsed at the first required form parameter and reused for the rest.
            // Trimming keeps a trailing newline out of the last value.
            if (!form) form = query_pairs(path::trim_unicode(std::string_view(view.body)));
            present = form->contains(param.name);
        } else if (param.location == "query") {
            present = view.query.contains(param.name);
        } else if (param.location == "header") {
            present = view.headers.contains(ascii_lower(param.name));
        } else if (param.location == "cookie") {
            present = std::find(view.cookies.begin(), view.cookies.end(), param.name) != view.cookies.end();
        }
        if (!present) {
            problems.push_back(fmt::format("missing required {} parameter {}", param.location, chain::quoted_form(param.name)));
        }
    }
    if (!endpoint.bodyDoc) return problems;
    const spec::BodyDoc& body_doc = *endpoint.bodyDoc;
    const std::string_view body = path::trim_unicode(std::string_view(view.body));
    if (body.empty()) {
        if (body_doc.required) {
            problems.push_back(fmt::format("missing required request body (the spec declares {})", body_doc.contentType));
        }
        // A blank body ends the check here, so its Content-Type is not compared either.
        return problems;
    }
    const std::string declared = base_media_type(body_doc.contentType);
    // A request without a Content-Type header is not faulted for it, and a mismatch is recorded
    // without stopping the body checks.
    if (const auto given = view.headers.find("content-type"); given != view.headers.end()) {
        const std::string given_type = base_media_type(given->second);
        if (!compatible(given_type, declared)) {
            problems.push_back(fmt::format("Content-Type {} does not match the declared {}", chain::quoted_form(given_type),
                                           chain::quoted_form(declared)));
        }
    }
    const bool has_schema = body_doc.schema.schema != nullptr;
    // Only bodies declared as JSON, with fields or a schema to hold them to, are parsed further.
    if (!is_json_media_type(declared) || (body_doc.fields.empty() && !has_schema)) return problems;
    auto json = schema::parse_json_text(body, "");
    if (!json) {
        if (body_doc.fields.empty()) return problems;
        problems.push_back(fmt::format("request body is not JSON, but the spec declares {} field(s) as {}: {}",
                                       body_doc.fields.size(), declared, json.error().message));
        return problems;
    }
    if (has_schema) {
        auto found = spec::check_against_schema(body_doc.schema, *json, spec::ExampleFor::Request);
        problems.insert(problems.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        // The schema check replaces the field check below, so one mistake is not reported by both.
        return problems;
    }
    // A body doc made without its schema (by hand, not from a document) is checked by its fields.
    const auto fields = declared_fields(body_doc.fields);
    const auto choices = asked_of_request(body_doc.requiredChoices, body_doc.fields);
    if (json->is_array()) {
        // Only the first item of an array is checked, with "[]" as its path; an empty array adds
        // no problem.
        if (!json->empty()) chain::validate_declared(fields, json->front(), "[]", 0, problems, choices);
    } else {
        chain::validate_declared(fields, *json, "", 0, problems, choices);
    }
    return problems;
}

}  // namespace validate

}  // namespace morvane::engine::mock
