#pragma once

#include <string>

#include "morvane/schema/record.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

// One rule of a router node; an empty `expr` always matches. Texts with an empty default,
// not optional: null is refused.
struct BranchRule {
    std::string expr;
    std::string port;
    std::string label;
    bool operator==(const BranchRule&) const = default;
};

template <>
inline constexpr auto fields_of<BranchRule> = record("BranchRule",
    field("expr", &BranchRule::expr, with_default, omit_when_default),
    field("port", &BranchRule::port),
    field("label", &BranchRule::label, with_default, omit_when_default));
extern template struct detail::RecordCodec<BranchRule>;

enum class UtilityFn { Uuid, RandomInt, RandomString, Timestamp, Sequence, List };

template <>
inline constexpr auto enum_of<UtilityFn> = enumeration<UtilityFn>("UtilityFn", {
    {UtilityFn::Uuid, "uuid"},
    {UtilityFn::RandomInt, "randomInt"},
    {UtilityFn::RandomString, "randomString"},
    {UtilityFn::Timestamp, "timestamp"},
    {UtilityFn::Sequence, "sequence"},
    {UtilityFn::List, "list"},
});

// The generator of a generator node; `args` are texts that each generator parses itself.
struct UtilityNode {
    UtilityFn fn = UtilityFn::Uuid;
    std::string var;
    TextMap args;
    bool operator==(const UtilityNode&) const = default;
};

template <>
inline constexpr auto fields_of<UtilityNode> = record("UtilityNode",
    field("fn", &UtilityNode::fn),
    field("var", &UtilityNode::var),
    field("args", &UtilityNode::args, with_default, omit_when_default));
extern template struct detail::RecordCodec<UtilityNode>;

// One assignment of a set node.
struct SetField {
    std::string var;
    std::string value;
    bool operator==(const SetField&) const = default;
};

template <>
inline constexpr auto fields_of<SetField> = record("SetField",
    field("var", &SetField::var),
    field("value", &SetField::value));
extern template struct detail::RecordCodec<SetField>;

}  // namespace morvane::schema
