/*
 * Runs a chain, or a single node of it, for the page and turns the engine's events and outcomes
 * into JSON. run_chain resolves the requests, stops at those whose folder still waits for trust,
 * gathers providers, routes and secrets into one context and then awaits the engine, while
 * channel_sink passes events on through event_json. A run stopped before any node ran is answered
 * by pre_run_failure, and one that ended in an engine error by ChainRunFailure::from_engine; both
 * carry an outcome of the shape run_result builds.
 */
#include <filesystem>

#include <fmt/format.h>

#include <morvane/schema/record.hpp>

#include "commands/auth.hpp"
#include "commands/chains/chains.hpp"
#include "commands/request/prepare.hpp"
#include "commands/request/reply.hpp"
#include "commands/routes.hpp"
#include "commands/scripts.hpp"
#include "lib/command_table.hpp"
#include "secrets/store.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::chains {

namespace {

using engine::chain::ChainEvent;
using schema::Json;

std::string kind_name(schema::ChainNodeKind kind) { return std::string(schema::to_text(kind)); }
std::string region_name(schema::ChainRegion region) { return std::string(schema::to_text(region)); }

// Starts from an object, so an empty map is written as {} and not as null.
Json text_map(const schema::TextMap& map) {
    Json out = Json::object();
    for (const auto& [name, value] : map) out[name] = value;
    return out;
}

// Keeps the key in the reply with an explicit null when there is no value. Only presence is
// tested, so a 0 or an empty string is written as it is.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string_view status_name(engine::chain::RunStatus status) {
    switch (status) {
    case engine::chain::RunStatus::Passed: return "passed";
    case engine::chain::RunStatus::Failed: return "failed";
    case engine::chain::RunStatus::TimedOut: return "timedOut";
    }
    // Reached only by a value outside the enumerators above, which then counts as failed rather
    // than passed.
    return "failed";
}

// A run that failed before any node ran: its message and an empty outcome.
Reply pre_run_failure(std::string message, std::optional<std::string> failed_node = std::nullopt) {
    // The same six keys as run_result writes, so a reader need not ask whether a node ran. A key
    // added there belongs here too.
    Json outcome = {{"nodes", Json::array()},  {"variables", Json::object()}, {"status", "failed"},
                    {"failures", Json::array()}, {"startedAtUnixMs", 0},      {"durationMs", 0}};
    Json failure = Json::object();
    failure["error"] = std::move(message);
    if (failed_node) failure["failedNode"] = *failed_node;
    failure["outcome"] = std::move(outcome);
    return Reply::failure_value(std::move(failure));
}

Json failure_info(const engine::chain::ChainFailure& failure) {
    return {{"nodeId", failure.node_id}, {"kind", kind_name(failure.kind)}, {"message", failure.message},
            {"region", region_name(failure.region)}, {"handled", failure.handled}};
}

// Secrets named by each script node's own source, as request hooks get theirs.
std::map<std::string, schema::TextMap> script_secrets(const schema::Chain& chain,
                                                      const std::optional<std::string>& project_id) {
    // Keyed by node id. Without a project there is no store to read from, and a script that names
    // no secret gets no entry at all.
    std::map<std::string, schema::TextMap> out;
    if (!project_id) return out;
    for (const schema::ChainNode& node : chain.nodes) {
        if (node.type != schema::ChainNodeKind::Script || !node.script) continue;
        const std::vector<std::string> names = scripts::referenced_secrets(*node.script);
        if (names.empty()) continue;
        out.insert_or_assign(node.id, secrets::read_secrets(secrets::process_store(), *project_id, names));
    }
    return out;
}

}  // namespace

// Each branch is chosen at compile time by the alternative the event holds, and its type string
// tells the page which other keys to expect.
Json event_json(const ChainEvent& event) {
    return std::visit(
        [](const auto& e) -> Json {
            using E = std::decay_t<decltype(e)>;
            Json out = Json::object();
            if constexpr (std::is_same_v<E, ChainEvent::ChainStarted>) {
                out["type"] = "chainStarted";
                out["total"] = e.total;
            } else if constexpr (std::is_same_v<E, ChainEvent::NodeStarted>) {
                out["type"] = "nodeStarted";
                out["nodeId"] = e.node_id;
                out["kind"] = kind_name(e.kind);
                out["iteration"] = or_null(e.iteration);
            } else if constexpr (std::is_same_v<E, ChainEvent::NodeFinished>) {
                out["type"] = "nodeFinished";
                out["nodeId"] = e.node_id;
                out["kind"] = kind_name(e.kind);
                out["status"] = or_null(e.status);
                out["durationMs"] = e.duration_ms;
                out["produced"] = text_map(e.produced);
                out["skipped"] = e.skipped;
                out["error"] = or_null(e.error);
                out["iteration"] = or_null(e.iteration);
                out["retried"] = e.retried;
            } else if constexpr (std::is_same_v<E, ChainEvent::EdgeActivated>) {
                out["type"] = "edgeActivated";
                out["edgeId"] = e.edge_id;
            } else if constexpr (std::is_same_v<E, ChainEvent::EdgePruned>) {
                out["type"] = "edgePruned";
                out["edgeId"] = e.edge_id;
            } else {
                // Any alternative not named above lands here, so a new event kind needs its own
                // branch or it would be sent as chainFinished.
                out["type"] = "chainFinished";
            }
            return out;
        },
        event.kind);
}

// The sink owns its channel, moved into the closure, so the channel lives as long as the engine
// holds the sink, also while the run is suspended.
engine::chain::ChainSink channel_sink(Channel channel) {
    // Best effort: a page that went away loses the messages, and the run goes on.
    return [channel = std::move(channel)](ChainEvent event) { (void)channel.send(event_json(event)); };
}

// Consumes the outcome so that a large body is moved, not copied. Status, body and error are null
// when absent, while bodyNote, sentRequest, logs and iteration are left out altogether.
Json node_result(engine::chain::NodeOutcome outcome) {
    Json out = Json::object();
    out["nodeId"] = std::move(outcome.node_id);
    out["kind"] = kind_name(outcome.kind);
    out["status"] = outcome.response ? Json(outcome.response->status) : Json(nullptr);
    out["durationMs"] = outcome.duration_ms;
    // Moves only the body string; the response itself stays in place for the sentRequest check
    // below.
    out["body"] = outcome.response ? Json(std::move(outcome.response->body)) : Json(nullptr);
    if (outcome.cut_body_bytes) {
        out["bodyNote"] = fmt::format(
            "the body was {} bytes; this report keeps its first {} bytes, as the node ran again later in the run",
            *outcome.cut_body_bytes, engine::chain::earlier_outcome_bytes);
    }
    if (outcome.response && outcome.response->sent_request) {
        out["sentRequest"] = request::write_json(request::SentRequest::of(*outcome.response->sent_request));
    }
    out["produced"] = text_map(outcome.produced);
    out["skipped"] = outcome.skipped;
    out["error"] = or_null(outcome.error);
    out["retried"] = outcome.retried;
    if (!outcome.logs.empty()) out["logs"] = std::move(outcome.logs);
    out["region"] = region_name(outcome.region);
    if (outcome.iteration) out["iteration"] = *outcome.iteration;
    return out;
}

Json run_result(engine::chain::ChainOutcome outcome) {
    Json nodes = Json::array();
    // Iterates by mutable reference so that each node's body can be moved on into its JSON.
    for (engine::chain::NodeOutcome& node : outcome.nodes) nodes.push_back(node_result(std::move(node)));
    Json failures = Json::array();
    for (const engine::chain::ChainFailure& failure : outcome.failures) failures.push_back(failure_info(failure));
    Json out = Json::object();
    out["nodes"] = std::move(nodes);
    out["variables"] = text_map(outcome.variables);
    out["status"] = status_name(outcome.status);
    out["failures"] = std::move(failures);
    out["startedAtUnixMs"] = outcome.started_at_unix_ms;
    out["durationMs"] = outcome.duration_ms;
    return out;
}

Json ChainRunFailure::from_engine(engine::chain::ChainOutcome outcome, const engine::EngineError& error) {
    std::optional<std::string> failed_node;
    // Walks backwards for the latest failure nobody handled. With failures A (unhandled) then B
    // (handled), B is passed over and A is named.
    for (auto it = outcome.failures.rbegin(); it != outcome.failures.rend() && !failed_node; ++it) {
        if (!it->handled) failed_node = it->node_id;
    }
    // Runs only when no unhandled failure was found, and falls back to the last node that carries
    // an error. If there is none either, failedNode is left out.
    for (auto it = outcome.nodes.rbegin(); it != outcome.nodes.rend() && !failed_node; ++it) {
        if (it->error) failed_node = it->node_id;
    }
    Json out = Json::object();
    out["error"] = error.display();
    if (failed_node) out["failedNode"] = *failed_node;
    // Comes last because it consumes the outcome that both searches above read.
    out["outcome"] = run_result(std::move(outcome));
    return out;
}

// The parameters other than the engine are taken by value, so they live in the coroutine frame
// across suspensions; the engine is a reference and must outlive the run. Everything that can
// refuse the run as a whole is checked before the engine is awaited.
boost::asio::awaitable<Reply> run_chain(engine::Engine& engine, schema::Chain chain, schema::TextMap env_variables,
                                        std::optional<std::string> target_node, bool only_target,
                                        std::optional<std::string> workspace_dir,
                                        std::optional<std::string> project_id,
                                        std::optional<std::uint64_t> step_delay_ms, Channel on_event) {
    auto requests = resolve_requests(chain, workspace_dir, engine.picked_files());
    if (!requests) co_return pre_run_failure(requests.error().message);
    // With no project folder named, a request read from a collection file is still the code of the
    // folder holding it, and waits for that folder's trust.
    if (!workspace_dir) {
        for (const schema::ChainNode& node : chain.nodes) {
            // Only a request taken from a collection file has a folder to ask about; inline ones
            // are passed over. The loop covers the whole chain, even when a single node is to run.
            if (!node.request || node.request->inlineRequest || !node.request->collection) continue;
            const auto request = requests->find(node.id);
            if (request == requests->end()) continue;
            engine::SendCtx folder;
            // Made absolute first, as a bare "users.yaml" has an empty parent path. From /work,
            // "api/users.yaml" gives /work/api.
            folder.workspace = std::filesystem::absolute(*node.request->collection).parent_path();
            if (auto held = engine.held_before_trust(request->second, engine::SendLayers{}, folder))
                co_return pre_run_failure(held->display());
        }
    }
    // Copies the variables, because the single-node branch later moves env_variables itself into
    // the engine.
    schema::Environment env{"selected", env_variables};

    engine::chain::ChainSendCtx ctx;
    if (workspace_dir) {
        ctx.auth.providers = auth::load_providers(*workspace_dir);
        ctx.routes = route::load_matchers(*workspace_dir);
        ctx.auth.workspace = *workspace_dir;
    }
    // Each step reads the secrets its request would alone.
    std::vector<std::string> names;
    // Needs the providers loaded above, since they are passed along when a request's secret names
    // are worked out. The names of all requests are pooled and read in one go.
    for (const auto& [id, request] : *requests) {
        for (std::string& name :
             request::request_secret_names(engine, request, engine::SendLayers{}, ctx.auth.providers, workspace_dir))
            names.push_back(std::move(name));
    }
    ctx.auth.secrets = request::read_project_secrets(project_id, names);
    ctx.script_secrets = script_secrets(chain, project_id);

    // A single node skips the rest of the chain. Without only_target, target_node is handed to the
    // engine's full run instead.
    if (only_target) {
        if (!target_node) co_return pre_run_failure("only_target requires a target_node");
        const auto node = std::find_if(chain.nodes.begin(), chain.nodes.end(),
                                       [&](const schema::ChainNode& n) { return n.id == *target_node; });
        if (node == chain.nodes.end()) co_return pre_run_failure(fmt::format("chain node '{}' not found", *target_node));
        // Stays empty for a node that has no resolved request, and the engine is then called
        // without one.
        std::optional<schema::Request> request;
        if (const auto found = requests->find(node->id); found != requests->end()) request = found->second;
        // Named values, not temporaries of the co_await: GCC 12 can destroy such a temporary twice.
        std::string env_name = env.name;
        auto sink = channel_sink(on_event);
        auto outcome = co_await engine.run_chain_node(*node, std::move(request), std::move(env_name),
                                                      std::move(env_variables), ctx, std::move(sink));
        // The engine gave no node outcome here, so the reply has an empty one but still names the
        // node that was asked for.
        if (!outcome) co_return pre_run_failure(outcome.error().display(), *target_node);
        engine::chain::NodeOutcome one = std::move(outcome).value();
        // Wraps the one node in a chain outcome so that run_result can write both kinds of run. A
        // node that ended with an error is still answered as a result, with status failed, not as
        // a failure reply.
        engine::chain::ChainOutcome single;
        if (one.error) {
            single.failures.push_back({one.node_id, *one.error, one.region, true, one.kind});
            single.status = engine::chain::RunStatus::Failed;
        }
        // Variables and duration are read from the node before it is moved into the list below.
        single.variables = one.produced;
        single.duration_ms = one.duration_ms;
        const std::uint64_t now = engine::chain::unix_millis();
        // The start is worked out backwards from the end: at 1000 with a duration of 250 it is
        // 750. A duration longer than the clock value gives 0, where the unsigned subtraction
        // would wrap round.
        single.started_at_unix_ms = now > one.duration_ms ? now - one.duration_ms : 0;
        single.nodes.push_back(std::move(one));
        co_return Reply::result(run_result(std::move(single)));
    }

    const std::uint64_t delay = step_delay_ms.value_or(0);
    // The last use of requests, so the map is moved out; the trust check and the secret names had
    // to come before.
    engine::chain::ResolvedRequests resolved = std::move(requests).value();
    auto sink = channel_sink(on_event);
    auto run = co_await engine.run_chain(std::move(chain), std::move(resolved), std::move(env), std::move(ctx),
                                         std::move(target_node), delay, std::move(sink));
    // The outcome is there in both cases, so a failed run still reports the nodes that did run.
    if (run.error) co_return Reply::failure_value(ChainRunFailure::from_engine(std::move(run.outcome), *run.error));
    co_return Reply::result(run_result(std::move(run.outcome)));
}

void register_commands(CommandTable& table) {
    table.sync("chains_list", chains_list, key<std::string>("workspaceDir"));
    table.sync("chain_write", chain_write, key<std::string>("workspaceDir"), key<schema::Chain>("chain"),
               key<std::optional<std::string>>("stamp"));
    table.sync("chain_delete", chain_delete, key<std::string>("workspaceDir"), key<std::string>("name"));
    // The bindings match run_chain's parameters by position. targetNode, workspaceDir and
    // projectId have the same type, so the compiler would not notice two of them swapped.
    table.async("run_chain", run_chain, state<engine::Engine>, key<schema::Chain>("chain"),
                key<schema::TextMap>("envVariables"), key<std::optional<std::string>>("targetNode"),
                key<bool>("onlyTarget"), key<std::optional<std::string>>("workspaceDir"),
                key<std::optional<std::string>>("projectId"), key<std::optional<std::uint64_t>>("stepDelayMs"),
                on_event);
}

}  // namespace morvane::desktop::commands::chains
