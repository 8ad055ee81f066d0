#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <morvane/engine/chain/assertions.hpp>
#include <morvane/engine/chain/graph.hpp>
#include <morvane/engine/engine.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/protocol/response.hpp>
#include <morvane/schema/chain.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/route_matcher.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::chain {

// A run takes at most this many nodes from its ready queues per region phase.
inline constexpr std::uint32_t max_steps = 10000;
inline constexpr std::int64_t max_loop_passes = 1000;
inline constexpr std::uint64_t max_step_delay_ms = 10000;
// Delay nodes and the pause between two attempts of a request node.
inline constexpr std::uint64_t max_pause_ms = 60000;
// A request node tries at most this many times beyond the first.
inline constexpr std::uint32_t max_retries = 100;
inline constexpr std::uint64_t default_teardown_timeout_ms = 30000;

using NodeSet = std::set<std::string>;
using ResolvedRequests = std::map<std::string, schema::Request>;

// Which outgoing edges a finished node takes.
struct Active {
    struct All {};
    struct Ports {
        std::set<std::string> names;
    };
    struct None {};
    std::variant<All, Ports, None> kind;

    static Active all() { return {All{}}; }
    static Active ports(std::string name) { return {Ports{{std::move(name)}}}; }
    static Active none() { return {None{}}; }
};

struct NodeOutcome {
    std::optional<protocol::EngineResponse> response;
    // Set once the report keeps only the beginning of the reply's body: its whole size in bytes.
    std::optional<std::uint64_t> cut_body_bytes;
    std::optional<std::int64_t> iteration;
    std::string node_id;
    std::vector<std::string> logs;
    std::vector<AssertionResult> assertions;
    std::optional<std::string> error;
    schema::TextMap produced;
    std::uint64_t duration_ms = 0;
    bool skipped = false;
    bool retried = false;
    schema::ChainRegion region = schema::ChainRegion::Main;
    schema::ChainNodeKind kind = schema::ChainNodeKind::Request;
};

struct ChainFailure {
    std::string node_id;
    std::string message;
    schema::ChainRegion region = schema::ChainRegion::Main;
    bool handled = false;
    schema::ChainNodeKind kind = schema::ChainNodeKind::Request;
};

struct ChainEvent {
    struct ChainStarted {
        std::size_t total = 0;
    };
    struct NodeStarted {
        std::string node_id;
        schema::ChainNodeKind kind;
        std::optional<std::int64_t> iteration;
    };
    struct NodeFinished {
        std::string node_id;
        schema::ChainNodeKind kind;
        std::optional<std::uint16_t> status;
        std::uint64_t duration_ms = 0;
        schema::TextMap produced;
        bool skipped = false;
        std::optional<std::string> error;
        std::optional<std::int64_t> iteration;
        bool retried = false;
    };
    struct EdgeActivated {
        std::string edge_id;
    };
    struct EdgePruned {
        std::string edge_id;
    };
    struct ChainFinished {};
    std::variant<ChainStarted, NodeStarted, NodeFinished, EdgeActivated, EdgePruned, ChainFinished> kind;
};

using ChainSink = std::function<void(ChainEvent)>;

enum class RunStatus { Passed, Failed, TimedOut };

struct ChainOutcome {
    std::vector<NodeOutcome> nodes;
    std::vector<ChainFailure> failures;
    schema::TextMap variables;
    std::uint64_t started_at_unix_ms = 0;
    std::uint64_t duration_ms = 0;
    RunStatus status = RunStatus::Passed;
    std::uint64_t graph_visits = 0;  // Graph::visits at the end of the run
};

// The outcome, and the error that ended the main region when one did.
struct ChainRun {
    ChainOutcome outcome;
    std::optional<EngineError> error;
};

// What every request node of a run is sent with, and the secrets each script node names.
struct ChainSendCtx {
    SendCtx auth;
    std::vector<schema::RouteMatcher> routes;
    std::map<std::string, schema::TextMap> script_secrets;  // by script node id
};

using Clock = std::chrono::steady_clock;

// How much of a reply body, a sent body or a produced value the report keeps of a node's earlier
// outcomes. Later nodes read each node's latest reply (RunCtx::responses), so only the report
// reads an earlier one, and a run of many passes keeps no more than a beginning of each.
inline constexpr std::size_t earlier_outcome_bytes = 1024;

struct RunCtx {
    std::vector<NodeOutcome> outcomes;
    std::unordered_map<std::string, std::size_t> latest_outcome;  // index in `outcomes`, by node id
    std::vector<ChainFailure> failures;
    std::optional<std::string> target;
    std::optional<Clock::time_point> deadline;
    schema::TextMap variables;
    const Graph* graph = nullptr;
    const Regions* regions = nullptr;
    // Nodes and regions whose never-decided nodes were reported: each once per run.
    std::vector<char> reported_nodes;
    std::set<const Region*> reported_regions;
    ChainSink sink;
    std::map<std::string, protocol::EngineResponse> responses;
    std::uint64_t step_delay_ms = 0;
    std::uint32_t steps = 0;
    bool stopped = false;
    bool in_teardown = false;
    bool continue_on_error = false;

    void emit(ChainEvent event) const {
        if (sink) sink(std::move(event));
    }
    schema::ChainRegion region() const {
        return in_teardown ? schema::ChainRegion::Teardown : schema::ChainRegion::Main;
    }
};

// What the code of one kind reports besides its result.
struct NodeOut {
    std::optional<std::string> error;
    bool retried = false;
    std::vector<std::string> logs;
    std::vector<AssertionResult> assertions;
};

struct NodeResult {
    schema::TextMap produced;
    std::optional<protocol::EngineResponse> response;
    Active active;
};

std::optional<Clock::time_point> bound(bool enabled, std::uint64_t budget_ms);
std::uint64_t unix_millis();

EngineResult<std::string> resolve_port(const schema::ChainNode& node, const schema::PortMapping& mapping,
                                       const schema::TextMap& variables, bool strict);
EngineResult<std::monostate> apply_inputs(const schema::ChainNode& node, schema::TextMap& variables, bool strict);
EngineResult<schema::TextMap> apply_outputs(const schema::ChainNode& node, schema::TextMap& variables,
                                            schema::TextMap produced, bool strict);

void push_failure(RunCtx& ctx, const std::string& node_id, schema::ChainNodeKind kind, std::string message,
                  bool handled);
// Adds a node's outcome to the report; the node's earlier outcome keeps only the beginnings of
// its bodies and values.
void keep_outcome(RunCtx& ctx, NodeOutcome outcome);
void record_node_failure(RunCtx& ctx, const std::string& node_id, schema::ChainNodeKind kind,
                         std::optional<std::int64_t> iteration, std::uint64_t duration_ms, const EngineError& error,
                         std::vector<std::string> logs, bool retried);

}  // namespace morvane::engine::chain
