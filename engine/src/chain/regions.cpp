#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "morvane/engine/chain/run.hpp"
#include "morvane/engine/substitute.hpp"

namespace morvane::engine::chain {

NodeSet reachable(const std::vector<schema::ChainEdge>& edges, const std::vector<std::string>& starts,
                  const std::string& stop) {
    NodeSet seen;
    std::vector<std::string> stack;
    for (const std::string& start : starts) {
        if (start != stop && seen.insert(start).second) stack.push_back(start);
    }
    while (!stack.empty()) {
        const std::string node = std::move(stack.back());
        stack.pop_back();
        for (const schema::ChainEdge& edge : edges) {
            if (edge.source != node || edge.target == stop) continue;
            if (seen.insert(edge.target).second) stack.push_back(edge.target);
        }
    }
    return seen;
}

namespace {

std::vector<std::string> targets_of(const schema::Chain& chain, const std::string& source, std::string_view handle) {
    std::vector<std::string> out;
    for (const schema::ChainEdge& edge : chain.edges) {
        if (edge.source == source && edge.sourceHandle == handle) out.push_back(edge.target);
    }
    return out;
}

}  // namespace

std::map<std::string, NodeSet> compute_bodies(const schema::Chain& chain) {
    std::map<std::string, NodeSet> bodies;
    for (const schema::ChainNode& node : chain.nodes) {
        if (node.type != schema::ChainNodeKind::Loop) continue;
        NodeSet body = reachable(chain.edges, targets_of(chain, node.id, "body"), node.id);
        for (const std::string& after : reachable(chain.edges, targets_of(chain, node.id, "done"), node.id)) {
            body.erase(after);
        }
        bodies.insert_or_assign(node.id, std::move(body));
    }
    return bodies;
}

NodeSet teardown_region(const schema::Chain& chain, const NodeSet& body_nodes) {
    std::vector<std::string> starts;
    for (const schema::ChainNode& node : chain.nodes) {
        if (node.region == schema::ChainRegion::Teardown) starts.push_back(node.id);
    }
    if (starts.empty()) return {};
    NodeSet region = reachable(chain.edges, starts, "");
    for (const std::string& id : body_nodes) region.erase(id);
    return region;
}

std::optional<Clock::time_point> bound(bool enabled, std::uint64_t budget_ms) {
    if (!enabled || budget_ms == 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(budget_ms);
}

std::uint64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

EngineResult<std::string> resolve_port(const schema::ChainNode& node, const schema::PortMapping& mapping,
                                       const schema::TextMap& variables, bool strict) {
    return substitute_checked(mapping.from, variables, strict,
                              [&] { return fmt::format("node {} port {}", node.id, mapping.var); });
}

EngineResult<std::monostate> apply_inputs(const schema::ChainNode& node, schema::TextMap& variables, bool strict) {
    if (!node.ports.inputEnabled) return std::monostate{};
    for (const schema::PortMapping& mapping : node.ports.inputs) {
        auto value = resolve_port(node, mapping, variables, strict);
        if (!value) return std::move(value).error();
        variables.insert_or_assign(mapping.var, std::move(value).value());
    }
    return std::monostate{};
}

EngineResult<schema::TextMap> apply_outputs(const schema::ChainNode& node, schema::TextMap& variables,
                                            schema::TextMap produced, bool strict) {
    if (!node.ports.outputEnabled) return schema::TextMap{};
    if (node.ports.outputs.empty()) {
        for (const auto& [name, value] : produced) variables.insert_or_assign(name, value);
        return produced;
    }
    schema::TextMap scope = variables;
    for (const auto& [name, value] : produced) scope.insert_or_assign(name, value);
    schema::TextMap published;
    for (const schema::PortMapping& mapping : node.ports.outputs) {
        auto value = resolve_port(node, mapping, scope, strict);
        if (!value) return std::move(value).error();
        variables.insert_or_assign(mapping.var, value.value());
        published.insert_or_assign(mapping.var, std::move(value).value());
    }
    return published;
}

void push_failure(RunCtx& ctx, const std::string& node_id, schema::ChainNodeKind kind, std::string message,
                  bool handled) {
    ctx.failures.push_back(ChainFailure{node_id, std::move(message), ctx.region(), handled, kind});
}

void record_node_failure(RunCtx& ctx, const std::string& node_id, schema::ChainNodeKind kind,
                         std::optional<std::int64_t> iteration, std::uint64_t duration_ms, const EngineError& error,
                         std::vector<std::string> logs, bool retried) {
    std::string message = error.display();
    ctx.emit(ChainEvent{ChainEvent::NodeFinished{node_id, kind, std::nullopt, duration_ms, {}, false, message,
                                                 iteration, retried}});
    NodeOutcome outcome;
    outcome.iteration = iteration;
    outcome.node_id = node_id;
    outcome.logs = std::move(logs);
    outcome.error = message;
    outcome.duration_ms = duration_ms;
    outcome.retried = retried;
    outcome.region = ctx.region();
    outcome.kind = kind;
    ctx.outcomes.push_back(std::move(outcome));
    push_failure(ctx, node_id, kind, std::move(message), false);
}

}  // namespace morvane::engine::chain
