/*
 * Does the bookkeeping around each node of a chain run: time limits, the variables a node takes in
 * and hands on, and the record of what happened. apply_inputs changes the variables before a node
 * executes and apply_outputs after it, both through resolve_port, so their errors name node and
 * port in the same way. Outcomes and failures go to separate lists on the shared RunCtx, and only
 * the latest outcome of a node keeps its texts in full.
 */
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "morvane/engine/chain/run.hpp"
#include "morvane/engine/substitute.hpp"
#include "morvane/engine/text.hpp"

namespace morvane::engine::chain {

// A budget of zero means no limit, just like a disabled one. The deadline counts from this call,
// so it has to be made when the timed stretch begins.
std::optional<Clock::time_point> bound(bool enabled, std::uint64_t budget_ms) {
    if (!enabled || budget_ms == 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(budget_ms);
}

std::uint64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the cast below would turn into a huge
    // number.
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
    // Each mapping sees the variables set by those before it, so the order of the ports matters.
    // On an error the earlier assignments stay in place.
    for (const schema::PortMapping& mapping : node.ports.inputs) {
        auto value = resolve_port(node, mapping, variables, strict);
        if (!value) return std::move(value).error();
        variables.insert_or_assign(mapping.var, std::move(value).value());
    }
    return std::monostate{};
}

EngineResult<schema::TextMap> apply_outputs(const schema::ChainNode& node, schema::TextMap& variables,
                                            schema::TextMap produced, bool strict) {
    // With outputs disabled the produced values are dropped: they reach neither the variables nor
    // the returned map.
    if (!node.ports.outputEnabled) return schema::TextMap{};
    if (node.ports.outputs.empty()) {
        for (const auto& [name, value] : produced) variables.insert_or_assign(name, value);
        return produced;
    }
    // Mappings resolve against a copy in which produced values hide variables of the same name, so
    // a produced value that no mapping publishes stays out of the run's variables. The copy is not
    // updated in the loop; unlike inputs, one output cannot see another.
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
    keep_outcome(ctx, std::move(outcome));
    // The message is moved only here, after the event and the outcome have taken their copies.
    push_failure(ctx, node_id, kind, std::move(message), false);
}

namespace {

bool cut_text(std::string& text) {
    if (text.size() <= earlier_outcome_bytes) return false;
    // Building a new string lets the large buffer go, where shrinking in place would keep its
    // capacity.
    text = std::string(utf8_prefix(text, earlier_outcome_bytes));
    return true;
}

void cut_for_report(NodeOutcome& outcome) {
    for (auto& [name, value] : outcome.produced) cut_text(value);
    if (!outcome.response) return;
    protocol::EngineResponse& response = *outcome.response;
    // Read before the cut, because cut_body_bytes reports the full length and is set only if the
    // body really was shortened.
    const std::uint64_t size = response.body.size();
    if (cut_text(response.body)) outcome.cut_body_bytes = size;
    response.body_bytes.reset();
    if (response.sent_request && response.sent_request->body) cut_text(response.sent_request->body->content);
}

}  // namespace

void keep_outcome(RunCtx& ctx, NodeOutcome outcome) {
    // latest_outcome maps a node id to the position of its newest outcome. On a repeat,
    // try_emplace leaves the old position in place, so that entry can be cut before the position
    // moves on: a node kept at 2 and again at 5 has entry 2 cut and then maps to 5. This relies on
    // outcomes only ever being appended to, and on the push coming after the size is read.
    const auto [latest, first] = ctx.latest_outcome.try_emplace(outcome.node_id, ctx.outcomes.size());
    if (!first) {
        cut_for_report(ctx.outcomes[latest->second]);
        latest->second = ctx.outcomes.size();
    }
    ctx.outcomes.push_back(std::move(outcome));
}

}  // namespace morvane::engine::chain
