/*
 * Describes one test of a response as data: where the value is taken from, an optional path, an
 * operator and an optional expected text. Two enumerations hold the sources and the operators, and
 * each has a table pairing its values with their words in text. The field table then ties keys to
 * members, and the record codec is instantiated for the type. A new source or operator has to be
 * added to both its enumeration and its table, or it has no word.
 */
#pragma once

#include <optional>
#include <string>

#include "morvane/schema/record.hpp"

namespace morvane::schema {

enum class AssertSource { Status, Body, Header, Var, Duration, Size, Cookie };

template <>
inline constexpr auto enum_of<AssertSource> = enumeration<AssertSource>("AssertSource", {
    {AssertSource::Status, "status"},
    {AssertSource::Body, "body"},
    {AssertSource::Header, "header"},
    {AssertSource::Var, "var"},
    {AssertSource::Duration, "duration"},
    {AssertSource::Size, "size"},
    {AssertSource::Cookie, "cookie"},
});

enum class AssertOp {
    Eq, Ne, Contains, NotContains, StartsWith, EndsWith, Gt, Gte, Lt, Lte,
    Between, Exists, IsEmpty, Length, In, NotIn, Matches, Schema,
    // Comparisons that keep JSON types: `expected` is a JSON value, or one word for `is`.
    Same, NotSame, Has, HasNot, Is,
};

template <>
inline constexpr auto enum_of<AssertOp> = enumeration<AssertOp>("AssertOp", {
    {AssertOp::Eq, "eq"},
    {AssertOp::Ne, "ne"},
    {AssertOp::Contains, "contains"},
    {AssertOp::NotContains, "notContains"},
    {AssertOp::StartsWith, "startsWith"},
    {AssertOp::EndsWith, "endsWith"},
    {AssertOp::Gt, "gt"},
    {AssertOp::Gte, "gte"},
    {AssertOp::Lt, "lt"},
    {AssertOp::Lte, "lte"},
    {AssertOp::Between, "between"},
    {AssertOp::Exists, "exists"},
    {AssertOp::IsEmpty, "isEmpty"},
    {AssertOp::Length, "length"},
    {AssertOp::In, "in"},
    {AssertOp::NotIn, "notIn"},
    {AssertOp::Matches, "matches"},
    {AssertOp::Schema, "schema"},
    {AssertOp::Same, "same"},
    {AssertOp::NotSame, "notSame"},
    {AssertOp::Has, "has"},
    {AssertOp::HasNot, "hasNot"},
    {AssertOp::Is, "is"},
});

// One test of a response. `expected` is always text; the evaluator parses it per operator,
// and the reader checks no combination of keys.
struct Assertion {
    // A default Assertion compares the status by eq, with no path and nothing expected.
    AssertSource source = AssertSource::Status;
    std::optional<std::string> path;
    AssertOp op = AssertOp::Eq;
    std::optional<std::string> expected;
    // Compares member by member, so an absent path or expected text differs from an empty one.
    bool operator==(const Assertion&) const = default;
};

template <>
inline constexpr auto fields_of<Assertion> = record("Assertion",
    field("source", &Assertion::source),
    field("path", &Assertion::path),
    field("op", &Assertion::op),
    field("expected", &Assertion::expected));
// Keeps each including file from instantiating the codec itself; one source file has to hold the
// matching explicit instantiation, or linking fails.
extern template struct detail::RecordCodec<Assertion>;

}  // namespace morvane::schema
