/*
 * Models the steps of a chain and the edges between them, and maps both to document keys.
 * `ChainNode` is one flat record for every kind of step: `type` says which kind it is, and the
 * members other kinds use stay empty. Edges refer to nodes by id text rather than by pointer, so
 * nodes can be copied or reordered freely, but changing an id means changing the edges that name
 * it. Nothing here checks that `type` and the filled members agree.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "morvane/schema/assertion.hpp"
#include "morvane/schema/chain_request_ref.hpp"
#include "morvane/schema/extraction.hpp"
#include "morvane/schema/node_ports.hpp"
#include "morvane/schema/node_settings.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/text_map.hpp"

namespace morvane::schema {

// A new kind needs a row in the table below as well, since documents hold the text and not the
// enumerator's number.
enum class ChainNodeKind {
    Request, Input, Environment, Math, Transform, Generator, Set, Aggregate,
    Script, Assert, Condition, Router, Loop, Merge, Split, Delay,
};

// "utility" is an older name of the generator kind: it reads as Generator and is listed in
// refusals, but Generator is always written as "generator", the first text it has.
template <>
inline constexpr auto enum_of<ChainNodeKind> = enumeration<ChainNodeKind>("ChainNodeKind", {
    {ChainNodeKind::Request, "request"},
    {ChainNodeKind::Input, "input"},
    {ChainNodeKind::Environment, "environment"},
    {ChainNodeKind::Math, "math"},
    {ChainNodeKind::Transform, "transform"},
    {ChainNodeKind::Generator, "generator"},
    {ChainNodeKind::Generator, "utility"},
    {ChainNodeKind::Set, "set"},
    {ChainNodeKind::Aggregate, "aggregate"},
    {ChainNodeKind::Script, "script"},
    {ChainNodeKind::Assert, "assert"},
    {ChainNodeKind::Condition, "condition"},
    {ChainNodeKind::Router, "router"},
    {ChainNodeKind::Loop, "loop"},
    {ChainNodeKind::Merge, "merge"},
    {ChainNodeKind::Split, "split"},
    {ChainNodeKind::Delay, "delay"},
});

enum class NodeErrorPolicy { Abort, Continue };

template <>
inline constexpr auto enum_of<NodeErrorPolicy> = enumeration<NodeErrorPolicy>("NodeErrorPolicy", {
    {NodeErrorPolicy::Abort, "abort"},
    {NodeErrorPolicy::Continue, "continue"},
});

enum class ChainRegion { Main, Teardown };

template <>
inline constexpr auto enum_of<ChainRegion> = enumeration<ChainRegion>("ChainRegion", {
    {ChainRegion::Main, "main"},
    {ChainRegion::Teardown, "teardown"},
});

// Where the editor draws the node.
struct NodePosition {
    // Whole numbers read as well as fractions: `x: 120` in a file becomes 120.0.
    double x = 0;
    double y = 0;
    bool operator==(const NodePosition&) const = default;
};

template <>
inline constexpr auto fields_of<NodePosition> = record("NodePosition",
    field("x", &NodePosition::x),
    field("y", &NodePosition::y));
extern template struct detail::RecordCodec<NodePosition>;

// One step of a chain. A node carries the settings its kind uses and leaves the others
// empty; ids are not checked for uniqueness here.
struct ChainNode {
    std::string id;
    ChainNodeKind type = ChainNodeKind::Request;
    NodePosition position;
    std::optional<ChainRequestRef> request;
    std::vector<Extraction> extract;
    std::optional<UtilityNode> utility;
    std::vector<BranchRule> rules;
    TextMap config;
    std::optional<std::string> script;
    std::vector<Assertion> assertions;
    std::vector<SetField> fields;
    NodePorts ports;  // left out when NodePorts::is_default
    // None is kept apart from an explicit `abort`: an absent key stays absent when the node is
    // written. The chain's settings have an `onError` of their own.
    std::optional<NodeErrorPolicy> onError;
    // Optional for the same reason: a node without a region is not rewritten as one in `main`.
    std::optional<ChainRegion> region;
    bool operator==(const ChainNode&) const = default;
};

// The keys with omit_when_default vanish from the output when empty, which keeps a node down to
// what its kind uses. `id`, `type` and `position` carry no default, so a node built in code still
// writes its position, even at 0, 0.
template <>
inline constexpr auto fields_of<ChainNode> = record("ChainNode",
    field("id", &ChainNode::id),
    field("type", &ChainNode::type),
    field("position", &ChainNode::position),
    field("request", &ChainNode::request),
    field("extract", &ChainNode::extract, with_default, omit_when_default),
    field("utility", &ChainNode::utility),
    field("rules", &ChainNode::rules, with_default, omit_when_default),
    field("config", &ChainNode::config, with_default, omit_when_default),
    field("script", &ChainNode::script),
    field("assertions", &ChainNode::assertions, with_default, omit_when_default),
    field("fields", &ChainNode::fields, with_default, omit_when_default),
    field("ports", &ChainNode::ports, with_default, omit_when_default),
    field("onError", &ChainNode::onError),
    field("region", &ChainNode::region));
extern template struct detail::RecordCodec<ChainNode>;

// Joins the output `sourceHandle` of node `source` (its plain output when none) to `target`.
struct ChainEdge {
    std::string id;
    std::string source;
    std::string target;
    // None and an empty string are different values here, and the two compare unequal.
    std::optional<std::string> sourceHandle;
    bool operator==(const ChainEdge&) const = default;
};

template <>
inline constexpr auto fields_of<ChainEdge> = record("ChainEdge",
    field("id", &ChainEdge::id),
    field("source", &ChainEdge::source),
    field("target", &ChainEdge::target),
    field("sourceHandle", &ChainEdge::sourceHandle));
// Like the other extern declarations here, this needs one explicit instantiation in a source file,
// or linking fails.
extern template struct detail::RecordCodec<ChainEdge>;

}  // namespace morvane::schema
