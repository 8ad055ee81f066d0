#include <charconv>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvane/engine/chain/predicates.hpp"
#include "morvane/engine/chain/run.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines with
// several suspension points; the pair is Asio's and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine {

namespace asio = boost::asio;
using chain::Active;
using chain::ChainEvent;
using chain::Clock;
using chain::NodeSet;
using chain::RunCtx;
using schema::ChainNodeKind;

namespace {

EngineError timeout(std::string message) { return EngineError(EngineError::Timeout{std::move(message)}); }

std::uint64_t millis_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

asio::awaitable<void> sleep_ms(std::uint64_t ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pace(const RunCtx& run) {
    if (run.step_delay_ms == 0) co_return;
    co_await sleep_ms(std::min(run.step_delay_ms, chain::max_step_delay_ms));
}

// The node's execution, or the running-node budget error once the deadline passes; the
// execution is then dropped where it waits, which cancels a request in flight.
asio::awaitable<EngineResult<chain::NodeResult>> bounded(std::optional<Clock::time_point> deadline,
                                                         asio::awaitable<EngineResult<chain::NodeResult>> execution,
                                                         const std::string& node_id) {
    if (!deadline) co_return co_await std::move(execution);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(execution) || std::move(expiry));
    if (first.index() == 1) {
        co_return timeout(fmt::format(
            "the chain's time budget ran out while node '{}' was running; the in-flight request was cancelled",
            node_id));
    }
    co_return std::get<0>(std::move(first));
}

bool caught_by_policy(const schema::Chain& chain, const schema::ChainNode& node, const RunCtx& run,
                      const EngineError& error) {
    if (error.is<EngineError::Timeout>()) return false;
    for (const schema::ChainEdge& edge : chain.edges) {
        if (edge.source == node.id && edge.sourceHandle == "error") return true;
    }
    const schema::NodeErrorPolicy policy =
        node.onError ? *node.onError
                     : (run.continue_on_error ? schema::NodeErrorPolicy::Continue : schema::NodeErrorPolicy::Abort);
    return policy == schema::NodeErrorPolicy::Continue;
}

bool takes(const Active& active, const schema::ChainEdge& edge) {
    if (std::holds_alternative<Active::All>(active.kind)) return true;
    if (const auto* ports = std::get_if<Active::Ports>(&active.kind)) {
        return edge.sourceHandle && ports->names.contains(*edge.sourceHandle);
    }
    return false;
}

// Decimal with an optional sign, within 64 bits; anything else is no value.
std::optional<std::int64_t> signed_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const std::string* config_value(const schema::ChainNode& node, const std::string& key) {
    const auto found = node.config.find(key);
    return found == node.config.end() ? nullptr : &found->second;
}

// Per-pass scheduling state of one region.
struct Pass {
    std::map<std::string, const schema::ChainNode*> index;
    std::vector<const schema::ChainEdge*> edges;
    std::map<std::string, std::size_t> pending;
    std::map<std::string, bool> activated;
    std::deque<std::string> ready;

    Pass(const schema::Chain& chain, const NodeSet& region) {
        for (const schema::ChainNode& node : chain.nodes) index.insert_or_assign(node.id, &node);
        for (const std::string& id : region) pending[id] = 0;
        for (const schema::ChainEdge& edge : chain.edges) {
            if (!region.contains(edge.source) || !region.contains(edge.target)) continue;
            edges.push_back(&edge);
            ++pending[edge.target];
        }
        for (const auto& [id, count] : pending) {
            activated[id] = count == 0;
            if (count == 0) ready.push_back(id);
        }
    }

    void finish(RunCtx& run, const std::string& node_id, const Active& active) {
        if (run.target == node_id) run.stopped = true;
        const bool ran = activated[node_id];
        for (const schema::ChainEdge* edge : edges) {
            if (edge->source != node_id) continue;
            if (ran && takes(active, *edge)) {
                activated[edge->target] = true;
                run.emit(ChainEvent{ChainEvent::EdgeActivated{edge->id}});
            } else {
                run.emit(ChainEvent{ChainEvent::EdgePruned{edge->id}});
            }
            if (--pending[edge->target] == 0) ready.push_back(edge->target);
        }
    }

    // Nodes whose incoming edges were never all decided: on a cycle, or below one.
    void report_undecided(RunCtx& run) const {
        NodeSet waiting;
        for (const auto& [id, count] : pending) {
            if (count > 0) waiting.insert(id);
        }
        for (const std::string& id : waiting) {
            std::vector<std::string> starts;
            for (const schema::ChainEdge* edge : edges) {
                if (edge->source == id && waiting.contains(edge->target)) starts.push_back(edge->target);
            }
            std::vector<schema::ChainEdge> among;
            for (const schema::ChainEdge* edge : edges) {
                if (waiting.contains(edge->source) && waiting.contains(edge->target)) among.push_back(*edge);
            }
            const bool on_cycle = chain::reachable(among, starts, "").contains(id);
            const auto* node = index.at(id);
            chain::push_failure(run, id, node->type,
                                fmt::format("node '{}' never ran: it {} a cycle; repeat steps with a loop node", id,
                                            on_cycle ? "sits on" : "waits below"),
                                false);
        }
    }
};

}  // namespace

asio::awaitable<std::optional<EngineError>> Engine::exec_region(const schema::Chain& chain,
                                                                const std::map<std::string, schema::Request>& requests,
                                                                const std::string& env_name,
                                                                const chain::ChainSendCtx& ctx, const NodeSet& region,
                                                                std::optional<std::int64_t> iteration, RunCtx& run) {
    Pass pass(chain, region);
    while (!pass.ready.empty()) {
        if (run.stopped) co_return std::nullopt;
        const std::string id = std::move(pass.ready.front());
        pass.ready.pop_front();
        const schema::ChainNode& node = *pass.index.at(id);

        if (++run.steps > chain::max_steps) {
            EngineError error(EngineError::Extraction{"chain exceeded the maximum step budget (possible runaway graph)"});
            chain::record_node_failure(run, id, node.type, iteration, 0, error, {}, false);
            co_return error;
        }
        if (run.deadline && Clock::now() >= *run.deadline) {
            EngineError error = timeout(fmt::format("the chain's time budget ran out before node '{}' started", id));
            chain::record_node_failure(run, id, node.type, iteration, 0, error, {}, false);
            co_return error;
        }
        if (!pass.activated[id]) {
            run.emit(ChainEvent{ChainEvent::NodeFinished{id, node.type, std::nullopt, 0, {}, true, std::nullopt,
                                                         iteration, false}});
            chain::NodeOutcome skipped;
            skipped.iteration = iteration;
            skipped.node_id = id;
            skipped.skipped = true;
            skipped.region = run.region();
            skipped.kind = node.type;
            run.outcomes.push_back(std::move(skipped));
            pass.finish(run, id, Active::none());
            continue;
        }
        run.emit(ChainEvent{ChainEvent::NodeStarted{id, node.type, iteration}});
        co_await pace(run);

        if (node.type == ChainNodeKind::Loop) {
            const Clock::time_point start = Clock::now();
            if (auto failed = co_await run_loop(chain, requests, env_name, ctx, node, run)) co_return failed;
            run.emit(ChainEvent{ChainEvent::NodeFinished{id, node.type, std::nullopt, millis_since(start), {}, false,
                                                         std::nullopt, iteration, false}});
            pass.finish(run, id, Active::ports("done"));
            continue;
        }

        const bool strict = strict_variables();
        const Clock::time_point start = Clock::now();
        chain::AssertTarget target{chain::AssertTarget::None{}};
        if (node.type == ChainNodeKind::Assert) target = chain::assert_target(chain, id, run.responses);
        chain::NodeOut out;
        std::optional<EngineError> failure;
        chain::NodeResult result{{}, std::nullopt, Active::all()};
        if (auto inputs = chain::apply_inputs(node, run.variables, strict); !inputs) {
            failure = std::move(inputs).error();
        } else {
            const auto found = requests.find(id);
            const schema::Request* request =
                node.type == ChainNodeKind::Request && found != requests.end() ? &found->second : nullptr;
            auto execution = exec_node(std::move(target), node, run.variables, env_name, ctx, out, request,
                                       iteration.value_or(0));
            auto executed = co_await bounded(run.deadline, std::move(execution), id);
            if (!executed) {
                failure = std::move(executed).error();
            } else {
                result = std::move(executed).value();
                if (result.response) run.responses.insert_or_assign(id, *result.response);
                auto published = chain::apply_outputs(node, run.variables, std::move(result.produced), strict);
                if (!published) failure = std::move(published).error();
                else result.produced = std::move(published).value();
            }
        }

        Active active = result.active;
        if (failure) {
            if (!caught_by_policy(chain, node, run, *failure)) {
                chain::record_node_failure(run, id, node.type, iteration, millis_since(start), *failure,
                                           std::move(out.logs), out.retried);
                co_return failure;
            }
            std::string message = failure->display();
            chain::push_failure(run, id, node.type, message, true);
            out.error = message;
            result.response.reset();
            run.variables.insert_or_assign("error", message);
            result.produced = {{"error", message}};
            active = Active::ports("error");
        } else if (out.error) {
            chain::push_failure(run, id, node.type, *out.error, true);
        }

        const std::uint64_t duration = millis_since(start);
        std::optional<std::uint16_t> status;
        if (result.response) status = result.response->status;
        run.emit(ChainEvent{ChainEvent::NodeFinished{id, node.type, status, duration, result.produced, false,
                                                     out.error, iteration, out.retried}});
        chain::NodeOutcome outcome;
        outcome.response = std::move(result.response);
        outcome.iteration = iteration;
        outcome.node_id = id;
        outcome.logs = std::move(out.logs);
        outcome.assertions = std::move(out.assertions);
        outcome.error = std::move(out.error);
        outcome.produced = std::move(result.produced);
        outcome.duration_ms = duration;
        outcome.retried = out.retried;
        outcome.region = run.region();
        outcome.kind = node.type;
        run.outcomes.push_back(std::move(outcome));
        pass.finish(run, id, active);
    }
    if (!run.stopped) pass.report_undecided(run);
    co_return std::nullopt;
}

asio::awaitable<std::optional<EngineError>> Engine::run_loop(const schema::Chain& chain,
                                                             const std::map<std::string, schema::Request>& requests,
                                                             const std::string& env_name,
                                                             const chain::ChainSendCtx& ctx,
                                                             const schema::ChainNode& node, RunCtx& run) {
    const auto body_found = run.bodies.find(node.id);
    const NodeSet body = body_found == run.bodies.end() ? NodeSet{} : body_found->second;
    const std::string* mode = config_value(node, "mode");
    std::vector<std::string> items;
    std::int64_t passes = 1;
    if (mode && *mode == "list") {
        const std::string* list_var = config_value(node, "listVar");
        const auto list = list_var ? run.variables.find(*list_var) : run.variables.end();
        items = chain::parse_list(list == run.variables.end() ? std::string_view() : std::string_view(list->second));
        passes = static_cast<std::int64_t>(items.size());
    } else if (const std::string* count = config_value(node, "count")) {
        passes = signed_count(*count).value_or(1);
    }
    passes = std::clamp<std::int64_t>(passes, 0, chain::max_loop_passes);
    const std::string* item_var = config_value(node, "itemVar");
    const std::string* index_var = config_value(node, "indexVar");
    const std::string index_name = index_var ? *index_var : "index";
    for (std::int64_t i = 0; i < passes; ++i) {
        run.variables.insert_or_assign(index_name, std::to_string(i));
        if (item_var && static_cast<std::size_t>(i) < items.size()) {
            run.variables.insert_or_assign(*item_var, items[static_cast<std::size_t>(i)]);
        }
        if (auto failed = co_await exec_region(chain, requests, env_name, ctx, body, i, run)) co_return failed;
    }
    co_return std::nullopt;
}

asio::awaitable<chain::ChainRun> Engine::run_chain(schema::Chain chain, std::map<std::string, schema::Request> requests,
                                                   schema::Environment env, chain::ChainSendCtx ctx,
                                                   std::optional<std::string> target, std::uint64_t step_delay_ms,
                                                   std::function<void(ChainEvent)> sink) {
    const schema::ChainSettings settings = chain.settings.value_or(schema::ChainSettings{});
    RunCtx run;
    run.continue_on_error = settings.onError == schema::NodeErrorPolicy::Continue;
    run.bodies = chain::compute_bodies(chain);
    for (const auto& [loop, body] : run.bodies) run.body_nodes.insert(body.begin(), body.end());
    const NodeSet teardown = chain::teardown_region(chain, run.body_nodes);
    NodeSet main;
    for (const schema::ChainNode& node : chain.nodes) {
        if (!run.body_nodes.contains(node.id) && !teardown.contains(node.id)) main.insert(node.id);
    }
    run.target = std::move(target);
    run.variables = env.variables;
    run.sink = std::move(sink);
    run.step_delay_ms = step_delay_ms;
    run.deadline = chain::bound(settings.timeoutMs.has_value(), settings.timeoutMs.value_or(0));

    const Clock::time_point start = Clock::now();
    const std::uint64_t started_at = chain::unix_millis();
    run.emit(ChainEvent{ChainEvent::ChainStarted{chain.nodes.size()}});
    std::optional<EngineError> failed = co_await exec_region(chain, requests, env.name, ctx, main, std::nullopt, run);
    if (!teardown.empty()) {
        run.steps = 0;
        run.stopped = false;
        run.in_teardown = true;
        if (run.target && !teardown.contains(*run.target)) run.target.reset();
        run.deadline = chain::bound(true, settings.teardownTimeoutMs.value_or(chain::default_teardown_timeout_ms));
        (void)co_await exec_region(chain, requests, env.name, ctx, teardown, std::nullopt, run);
    }
    run.emit(ChainEvent{ChainEvent::ChainFinished{}});

    chain::ChainRun done;
    if (failed) {
        done.outcome.status = failed->is<EngineError::Timeout>() ? chain::RunStatus::TimedOut : chain::RunStatus::Failed;
    } else {
        done.outcome.status = run.failures.empty() ? chain::RunStatus::Passed : chain::RunStatus::Failed;
    }
    done.outcome.nodes = std::move(run.outcomes);
    done.outcome.failures = std::move(run.failures);
    done.outcome.variables = std::move(run.variables);
    done.outcome.started_at_unix_ms = started_at;
    done.outcome.duration_ms = millis_since(start);
    done.error = std::move(failed);
    co_return done;
}

asio::awaitable<EngineResult<chain::NodeOutcome>> Engine::run_chain_node(const schema::ChainNode& node,
                                                                         std::optional<schema::Request> request,
                                                                         std::string env_name,
                                                                         schema::TextMap variables,
                                                                         const chain::ChainSendCtx& ctx,
                                                                         std::function<void(ChainEvent)> sink) {
    const auto emit = [&](ChainEvent event) {
        if (sink) sink(std::move(event));
    };
    emit(ChainEvent{ChainEvent::NodeStarted{node.id, node.type, std::nullopt}});
    const bool strict = strict_variables();
    if (auto inputs = chain::apply_inputs(node, variables, strict); !inputs) co_return std::move(inputs).error();
    const Clock::time_point start = Clock::now();
    chain::NodeOut out;
    chain::AssertTarget none{chain::AssertTarget::None{}};
    auto executed = co_await exec_node(std::move(none), node, variables, std::move(env_name), ctx, out,
                                       request ? &*request : nullptr, 0);
    if (!executed) co_return std::move(executed).error();
    chain::NodeResult result = std::move(executed).value();
    auto published = chain::apply_outputs(node, variables, std::move(result.produced), strict);
    if (!published) co_return std::move(published).error();
    const std::uint64_t duration = millis_since(start);
    std::optional<std::uint16_t> status;
    if (result.response) status = result.response->status;
    emit(ChainEvent{ChainEvent::NodeFinished{node.id, node.type, status, duration, published.value(), false, out.error,
                                             std::nullopt, out.retried}});
    chain::NodeOutcome outcome;
    outcome.response = std::move(result.response);
    outcome.node_id = node.id;
    outcome.logs = std::move(out.logs);
    outcome.assertions = std::move(out.assertions);
    outcome.error = std::move(out.error);
    outcome.produced = std::move(published).value();
    outcome.duration_ms = duration;
    outcome.retried = out.retried;
    outcome.region = node.region.value_or(schema::ChainRegion::Main);
    outcome.kind = node.type;
    co_return outcome;
}

}  // namespace morvane::engine
