#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

// The alternatives of one anyOf or oneOf, each as the names it requires. A value meets the group
// when it has every name of one alternative; of an `exclusive` one (a oneOf whose alternatives
// ask nothing but names), of exactly one.
struct RequiredChoice {
    std::vector<std::vector<std::string>> alternatives;
    bool exclusive = false;
    bool operator==(const RequiredChoice&) const = default;
};

// A field of a response body as an API description declares it.
struct DeclaredField {
    std::string name;
    std::string schemaType;
    bool required = false;
    std::vector<DeclaredField> children;
    // The JSON kind its values have, "" for any, when the one who declares it knows; without it
    // the kind is read from `schemaType`. Not part of the record: only the engine sets it.
    std::optional<std::string> kind = std::nullopt;
    // What the alternatives of the object the field holds (or of its array's items) ask of it.
    // Engine only.
    std::vector<RequiredChoice> choices = {};
    // OpenAPI's direction flags: a readOnly field is not asked of a request, a writeOnly one not
    // of a response, whatever `required` says.
    bool readOnly = false;
    bool writeOnly = false;
    bool operator==(const DeclaredField&) const = default;
};

// One response an API description declares for an endpoint, as the page sends it with a send
// so that tests can compare the reply with it.
struct DeclaredResponse {
    std::string status;
    std::vector<DeclaredField> fields;
    bool operator==(const DeclaredResponse&) const = default;
};

template <>
inline constexpr auto fields_of<DeclaredField> = record("DeclaredField",
    field("name", &DeclaredField::name),
    field("schemaType", &DeclaredField::schemaType, with_default),
    field("required", &DeclaredField::required, with_default),
    field("children", &DeclaredField::children, with_default),
    field("readOnly", &DeclaredField::readOnly, with_default, omit_when_default),
    field("writeOnly", &DeclaredField::writeOnly, with_default, omit_when_default)).skipping_unknown();
extern template struct detail::RecordCodec<DeclaredField>;

template <>
inline constexpr auto fields_of<DeclaredResponse> = record("DeclaredResponse",
    field("status", &DeclaredResponse::status),
    field("fields", &DeclaredResponse::fields, with_default)).skipping_unknown();
extern template struct detail::RecordCodec<DeclaredResponse>;

}  // namespace morvane::schema
