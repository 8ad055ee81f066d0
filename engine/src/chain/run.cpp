/*
 * Runs a chain of nodes as a graph. run_chain builds the graph and its regions, then sends the
 * main region and afterwards the teardown region through exec_region. There a Pass releases a node
 * once its incoming edges within the region are decided; a loop node goes to run_loop, which calls
 * exec_region again for its body. One RunCtx passes through all of these with the variables,
 * responses, limits and results. An error returned by exec_region ends its region, while a handled
 * failure is only recorded. run_chain_node executes a single node without any of this scheduling.
 */
#include <charconv>
#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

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
    // With no delay set, no timer is created; a longer delay than chain::max_step_delay_ms is
    // capped.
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
    // The expiry is an absolute time shared by the whole region run, so a node gets only what
    // earlier nodes have left over.
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto expiry = timer.async_wait(asio::use_awaitable);
    // The operator waits for whichever finishes first and cancels the other. The index follows the
    // order of the operands: 0 is the execution, 1 the timer.
    auto first = co_await (std::move(execution) || std::move(expiry));
    if (first.index() == 1) {
        co_return timeout(fmt::format(
            "the chain's time budget ran out while node '{}' was running; the in-flight request was cancelled",
            node_id));
    }
    co_return std::get<0>(std::move(first));
}

// Decides whether the run goes on after a node has failed. An outgoing "error" edge settles it
// first, then the node's own onError, and only then the setting for the whole run.
bool caught_by_policy(const chain::Graph& graph, const schema::ChainNode& node, const RunCtx& run,
                      const EngineError& error) {
    // A timeout is never caught, not even by an "error" edge; otherwise a run past its deadline
    // would carry on into further nodes.
    if (error.is<EngineError::Timeout>()) return false;
    if (const auto v = graph.find(node.id)) {
        for (const chain::Graph::EdgeIndex e : graph.out(*v)) {
            graph.count();
            if (graph.edge(e).sourceHandle == "error") return true;
        }
    }
    const schema::NodeErrorPolicy policy =
        node.onError ? *node.onError
                     : (run.continue_on_error ? schema::NodeErrorPolicy::Continue : schema::NodeErrorPolicy::Abort);
    return policy == schema::NodeErrorPolicy::Continue;
}

// All takes even edges without a source handle, while Ports takes only edges whose handle is
// named. An edge without a handle is therefore pruned after a loop node, which activates "done",
// and after a handled failure, which activates "error".
bool takes(const Active& active, const schema::ChainEdge& edge) {
    if (std::holds_alternative<Active::All>(active.kind)) return true;
    if (const auto* ports = std::get_if<Active::Ports>(&active.kind)) {
        return edge.sourceHandle && ports->names.contains(*edge.sourceHandle);
    }
    return false;
}

// Decimal with an optional sign, within 64 bits; anything else is no value.
std::optional<std::int64_t> signed_count(std::string_view text) {
    // std::from_chars reads a minus but not a plus, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: "3x" would otherwise read as 3.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Null means the key is absent, which differs from a key with an empty value. The pointer leads
// into node.config, so it is valid only while the node lives and keeps that entry.
const std::string* config_value(const schema::ChainNode& node, const std::string& key) {
    const auto found = node.config.find(key);
    return found == node.config.end() ? nullptr : &found->second;
}

// Per-pass scheduling state of one region. A node's pending count is worked out when an edge
// first reaches it, so a pass costs what it takes from its queue and the edges those nodes
// decide, not the size of its region.
struct Pass {
    using Vertex = chain::Graph::Vertex;
    // pending counts the incoming edges from inside the region that are still undecided. activated
    // is set as soon as one of them is taken and is never cleared, and taken marks a node that has
    // left the queue. A node becomes ready when pending reaches zero, but it runs only if it is
    // activated.
    struct Slot {
        std::uint32_t pending = 0;
        bool activated = false;
        bool taken = false;
    };

    const chain::Graph& graph;
    const chain::Region& region;
    std::unordered_map<Vertex, Slot> slots;
    std::deque<Vertex> ready;
    // Reaches region.size() once every node has had its turn, whether run or skipped;
    // report_undecided depends on that.
    std::size_t taken = 0;

    Pass(const chain::Graph& graph, const chain::Region& region) : graph(graph), region(region) {
        // Within a body, a node without a pending edge can only be one the loop node's "body"
        // edges lead to; other regions are looked at in full, once per run.
        std::vector<Vertex> candidates;
        if (const auto loop = region.loop()) {
            for (const chain::Graph::EdgeIndex e : graph.out(*loop)) {
                graph.count();
                if (graph.edge(e).sourceHandle == "body") candidates.push_back(graph.target(e));
            }
        } else {
            candidates = region.members();
        }
        std::vector<Vertex> starts;
        for (const Vertex v : candidates) {
            if (!region.contains(v)) continue;
            // Two edges may lead to the same candidate. Only the first visit finds a fresh slot,
            // so the node is not queued twice.
            const auto [slot, fresh] = slot_of(v);
            if (fresh && slot.pending == 0) starts.push_back(v);
        }
        // Makes the order of the starting nodes depend on their ids alone, not on how edges or
        // members happen to be listed.
        std::sort(starts.begin(), starts.end(), [&](Vertex a, Vertex b) { return graph.id(a) < graph.id(b); });
        for (const Vertex v : starts) {
            // No edge will ever activate a starting node, so without this exec_region would skip
            // it and everything below it.
            slots.at(v).activated = true;
            ready.push_back(v);
        }
    }

    // Creates the slot on first contact and counts only edges whose source is in the region; any
    // other edge is never decided in this pass and would keep the node waiting for good. Later
    // calls must not count again, because finish has lowered pending in the meantime.
    std::pair<Slot&, bool> slot_of(Vertex v) {
        const auto [found, fresh] = slots.try_emplace(v);
        if (fresh) {
            for (const chain::Graph::EdgeIndex e : graph.in(v)) {
                graph.count();
                if (region.contains(graph.source(e))) ++found->second.pending;
            }
        }
        return {found->second, fresh};
    }

    // The queue must not be empty. The slot stays after the node leaves the queue, since its
    // activated flag is still read and report_undecided looks at taken.
    Vertex take() {
        const Vertex v = ready.front();
        ready.pop_front();
        slots.at(v).taken = true;
        ++taken;
        return v;
    }

    bool activated(Vertex v) const { return slots.at(v).activated; }

    // Decides all edges of a finished node inside the region and queues the nodes this completes.
    // It has to be called exactly once per taken node, skipped ones included, or the counts below
    // it no longer add up.
    void finish(RunCtx& run, Vertex v, const Active& active) {
        // The target stops the run even if it was skipped. Its edges are still decided and
        // announced below; exec_region looks at the flag before it takes the next node.
        if (run.target == graph.id(v)) run.stopped = true;
        const bool ran = activated(v);
        for (const chain::Graph::EdgeIndex e : graph.out(v)) {
            graph.count();
            const Vertex t = graph.target(e);
            if (!region.contains(t)) continue;
            Slot& slot = slot_of(t).first;
            const schema::ChainEdge& edge = graph.edge(e);
            // A skipped node activates nothing, whatever active holds, so an untaken branch is
            // skipped node by node down to where it joins a live one.
            if (ran && takes(active, edge)) {
                slot.activated = true;
                run.emit(ChainEvent{ChainEvent::EdgeActivated{edge.id}});
            } else {
                run.emit(ChainEvent{ChainEvent::EdgePruned{edge.id}});
            }
            // A pruned edge counts as decided too. Where a taken and a pruned branch meet, pending
            // goes from 2 to 1 to 0, and the node runs because one edge activated it.
            if (--slot.pending == 0) ready.push_back(t);
        }
    }

    // Nodes whose incoming edges were never all decided: on a cycle, or below one. Which nodes
    // those are follows from the graph alone, so a region reports once per run, and a node
    // that two nested regions share is named once.
    void report_undecided(RunCtx& run) {
        // Regions are told apart by address, which works because the run's regions stay in place
        // until it ends. A second pass over the same loop body finds its region in the set and
        // returns.
        if (taken == region.size() || !run.reported_regions.insert(&region).second) return;
        std::vector<Vertex> waiting;
        // Numbers each waiting node by its position in waiting, so that on_cycles can keep its
        // state in plain vectors.
        std::unordered_map<Vertex, std::uint32_t> local;
        for (const Vertex v : region.members()) {
            const auto slot = slots.find(v);
            if (slot != slots.end() && slot->second.taken) continue;
            local.emplace(v, static_cast<std::uint32_t>(waiting.size()));
            waiting.push_back(v);
        }
        const std::vector<char> on_cycle = on_cycles(waiting, local);
        // Positions are sorted rather than waiting itself, because local and on_cycle both refer
        // to the original order.
        std::vector<std::uint32_t> by_id(waiting.size());
        for (std::uint32_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
        std::sort(by_id.begin(), by_id.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return graph.id(waiting[a]) < graph.id(waiting[b]); });
        // After the first call the size no longer changes, so marks set for another region
        // survive.
        run.reported_nodes.resize(graph.size(), 0);
        for (const std::uint32_t i : by_id) {
            const Vertex v = waiting[i];
            if (run.reported_nodes[v]) continue;
            run.reported_nodes[v] = 1;
            const std::string& id = graph.id(v);
            chain::push_failure(run, id, graph.node(v)->type,
                                fmt::format("node '{}' never ran: it {} a cycle; repeat steps with a loop node", id,
                                            on_cycle[i] ? "sits on" : "waits below"),
                                false);
        }
    }

    // Whether each waiting node lies on a cycle of edges among waiting nodes: strongly
    // connected components found without recursion.
    std::vector<char> on_cycles(const std::vector<Vertex>& waiting,
                                const std::unordered_map<Vertex, std::uint32_t>& local) const {
        constexpr std::uint32_t unvisited = std::numeric_limits<std::uint32_t>::max();
        const std::size_t n = waiting.size();
        std::vector<char> cycle(n, 0), on_stack(n, 0);
        // index is the order in which nodes are first seen, and low the smallest index a node is
        // known to reach among those on the stack. A component is complete at the node where the
        // two are equal.
        std::vector<std::uint32_t> index(n, unvisited), low(n, 0), stack;
        // Stands in for one call of the recursive form: the node and the next of its outgoing
        // edges to follow.
        struct Frame {
            std::uint32_t node;
            std::uint32_t cursor;
        };
        std::vector<Frame> frames;
        std::uint32_t counter = 0;
        // Returns unvisited for an edge that leaves the waiting set, which the caller takes as
        // nothing to follow. An edge from a node to itself has to be noted here, because a
        // component of one node is not marked later.
        const auto successor = [&](std::uint32_t node, chain::Graph::EdgeIndex e) -> std::uint32_t {
            graph.count();
            const auto found = local.find(graph.target(e));
            if (found == local.end()) return unvisited;
            if (found->second == node) cycle[node] = 1;  // an edge to itself
            return found->second;
        };
        for (std::uint32_t root = 0; root < n; ++root) {
            if (index[root] != unvisited) continue;
            frames.push_back({root, 0});
            index[root] = low[root] = counter++;
            stack.push_back(root), on_stack[root] = 1;
            while (!frames.empty()) {
                // This reference dangles once a frame is pushed below. The cursor is therefore
                // advanced first, and the frame is not touched again after the push.
                Frame& frame = frames.back();
                const auto edges = graph.out(waiting[frame.node]);
                if (frame.cursor < edges.size()) {
                    const std::uint32_t next = successor(frame.node, edges[frame.cursor++]);
                    if (next == unvisited) continue;
                    if (index[next] == unvisited) {
                        index[next] = low[next] = counter++;
                        stack.push_back(next), on_stack[next] = 1;
                        frames.push_back({next, 0});
                    } else if (on_stack[next]) {
                        // Only a node still on the stack can belong to the current component; one
                        // already removed is part of a finished one and must not lower low.
                        low[frame.node] = std::min(low[frame.node], index[next]);
                    }
                    continue;
                }
                const std::uint32_t node = frame.node;
                frames.pop_back();
                // Hands the finding up to the parent, as the return from a recursive call would.
                if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[node]);
                // Take b to c, c back to b and c to d, with indices 0, 1 and 2. The edge back
                // lowers low[c] to 0. d keeps 2, closes alone and stays unmarked, so it "waits
                // below". c has 0 against 1 and closes nothing; b has 0 against 0, so b and c
                // leave the stack together and are marked.
                if (low[node] != index[node]) continue;
                std::size_t first = stack.size();
                do --first;
                while (stack[first] != node);
                const bool several = stack.size() - first > 1;
                for (std::size_t i = first; i < stack.size(); ++i) {
                    on_stack[stack[i]] = 0;
                    if (several) cycle[stack[i]] = 1;
                }
                stack.resize(first);
            }
        }
        return cycle;
    }
};

}  // namespace

// Runs one region until its queue is empty, the target has finished or an error ends it. An empty
// result therefore does not mean success: handled failures are found only in run.failures.
// iteration is the pass number of the enclosing loop, and empty outside loops.
asio::awaitable<std::optional<EngineError>> Engine::exec_region(const schema::Chain& chain,
                                                                const std::map<std::string, schema::Request>& requests,
                                                                const std::string& env_name,
                                                                const chain::ChainSendCtx& ctx,
                                                                const chain::Region& region,
                                                                std::optional<std::int64_t> iteration, RunCtx& run) {
    Pass pass(*run.graph, region);
    while (!pass.ready.empty()) {
        // The flag may have been set inside a loop body. The remaining passes of that loop then
        // return here at once, and the outer region stops after the loop node has finished.
        if (run.stopped) co_return std::nullopt;
        const chain::Graph::Vertex vertex = pass.take();
        const schema::ChainNode& node = *run.graph->node(vertex);
        const std::string& id = node.id;

        // Loop bodies and skipped nodes count towards the same total, so nested loops use up the
        // budget quickly even when each body is small.
        if (++run.steps > chain::max_steps) {
            EngineError error(EngineError::Extraction{"chain exceeded the maximum step budget (possible runaway graph)"});
            chain::record_node_failure(run, id, node.type, iteration, 0, error, {}, false);
            co_return error;
        }
        // bounded limits only the time inside an executing node; this check catches a deadline
        // that passed between nodes, and it is the one that covers loop nodes.
        if (run.deadline && Clock::now() >= *run.deadline) {
            EngineError error = timeout(fmt::format("the chain's time budget ran out before node '{}' started", id));
            chain::record_node_failure(run, id, node.type, iteration, 0, error, {}, false);
            co_return error;
        }
        // A node whose edges were all pruned is still reported and kept as skipped. finish must be
        // called for it too: without it the nodes below would wait forever and be reported as if a
        // cycle held them up.
        if (!pass.activated(vertex)) {
            run.emit(ChainEvent{ChainEvent::NodeFinished{id, node.type, std::nullopt, 0, {}, true, std::nullopt,
                                                         iteration, false}});
            chain::NodeOutcome skipped;
            skipped.iteration = iteration;
            skipped.node_id = id;
            skipped.skipped = true;
            skipped.region = run.region();
            skipped.kind = node.type;
            chain::keep_outcome(run, std::move(skipped));
            pass.finish(run, vertex, Active::none());
            continue;
        }
        run.emit(ChainEvent{ChainEvent::NodeStarted{id, node.type, iteration}});
        // The pause follows the start event and comes before the clock is read, so it is not part
        // of the node's reported duration, though it does use up the run's deadline.
        co_await pace(run);

        if (node.type == ChainNodeKind::Loop) {
            const Clock::time_point start = Clock::now();
            // The error needs no recording here, since the inner exec_region did that for the node
            // that failed. Only events report the loop node itself; no outcome is kept for it.
            if (auto failed = co_await run_loop(chain, requests, env_name, ctx, node, run)) co_return failed;
            run.emit(ChainEvent{ChainEvent::NodeFinished{id, node.type, std::nullopt, millis_since(start), {}, false,
                                                         std::nullopt, iteration, false}});
            pass.finish(run, vertex, Active::ports("done"));
            continue;
        }

        const bool strict = strict_variables();
        const Clock::time_point start = Clock::now();
        chain::AssertTarget target{chain::AssertTarget::None{}};
        if (node.type == ChainNodeKind::Assert) target = chain::assert_target(chain, id, run.responses);
        // Filled in by exec_node and owned here, so logs gathered before a failure or a cancelled
        // execution can still be recorded.
        chain::NodeOut out;
        // Collects an error from any of the three stages, inputs, execution or outputs, so that
        // one policy decision below covers them all.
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
                // Stored before the outputs are applied, so later assert nodes can find the
                // response even if an output mapping fails. In a loop the newest response replaces
                // the one before.
                if (result.response) run.responses.insert_or_assign(id, *result.response);
                auto published = chain::apply_outputs(node, run.variables, std::move(result.produced), strict);
                if (!published) failure = std::move(published).error();
                else result.produced = std::move(published).value();
            }
        }

        Active active = result.active;
        if (failure) {
            // An uncaught failure leaves the region without calling finish, so the node's edges
            // are neither activated nor pruned.
            if (!caught_by_policy(*run.graph, node, run, *failure)) {
                chain::record_node_failure(run, id, node.type, iteration, millis_since(start), *failure,
                                           std::move(out.logs), out.retried);
                co_return failure;
            }
            std::string message = failure->display();
            // Handled only means that the run goes on. The entry still lands in run.failures, and
            // run_chain reports a run with any entry there as failed.
            chain::push_failure(run, id, node.type, message, true);
            out.error = message;
            // Matters when the request succeeded but an output mapping failed: the outcome and the
            // event then carry no response status.
            result.response.reset();
            // Later nodes can read the message from this variable; each handled failure overwrites
            // the last.
            run.variables.insert_or_assign("error", message);
            result.produced = {{"error", message}};
            // Only "error" edges are followed. Under a Continue policy without such an edge, the
            // nodes directly below are skipped unless another edge activates them.
            active = Active::ports("error");
        } else if (out.error) {
            chain::push_failure(run, id, node.type, *out.error, true);
        }

        const std::uint64_t duration = millis_since(start);
        std::optional<std::uint16_t> status;
        if (result.response) status = result.response->status;
        // The event copies from result and out, so it has to be emitted before the moves into the
        // outcome below empty them.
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
        chain::keep_outcome(run, std::move(outcome));
        // Comes last so that the node's result is announced and kept before its edges are, and
        // before a target sets the stop flag.
        pass.finish(run, vertex, active);
    }
    // A run stopped at its target leaves nodes waiting without any cycle, and they would be
    // reported wrongly.
    if (!run.stopped) pass.report_undecided(run);
    co_return std::nullopt;
}

asio::awaitable<std::optional<EngineError>> Engine::run_loop(const schema::Chain& chain,
                                                             const std::map<std::string, schema::Request>& requests,
                                                             const std::string& env_name,
                                                             const chain::ChainSendCtx& ctx,
                                                             const schema::ChainNode& node, RunCtx& run) {
    const chain::Region* body = run.regions->body(*run.graph->find(node.id));
    const std::string* mode = config_value(node, "mode");
    std::vector<std::string> items;
    std::int64_t passes = 1;
    if (mode && *mode == "list") {
        const std::string* list_var = config_value(node, "listVar");
        const auto list = list_var ? run.variables.find(*list_var) : run.variables.end();
        // A missing listVar or an unset variable reads as empty text and so gives no passes,
        // whereas a missing or unreadable count gives one.
        items = chain::parse_list(list == run.variables.end() ? std::string_view() : std::string_view(list->second));
        passes = static_cast<std::int64_t>(items.size());
    } else if (const std::string* count = config_value(node, "count")) {
        passes = signed_count(*count).value_or(1);
    }
    // A negative count means no passes. A list longer than the limit is cut short, and its
    // remaining items are not visited.
    passes = std::clamp<std::int64_t>(passes, 0, chain::max_loop_passes);
    const std::string* item_var = config_value(node, "itemVar");
    const std::string* index_var = config_value(node, "indexVar");
    const std::string index_name = index_var ? *index_var : "index";
    for (std::int64_t i = 0; i < passes; ++i) {
        // The index starts at zero and is stored as text. Neither it nor the item variable is
        // restored afterwards, so both keep their last values after the loop; changing them in the
        // body does not affect the number of passes.
        run.variables.insert_or_assign(index_name, std::to_string(i));
        // In count mode items is empty, so the item variable is left untouched.
        if (item_var && static_cast<std::size_t>(i) < items.size()) {
            run.variables.insert_or_assign(*item_var, items[static_cast<std::size_t>(i)]);
        }
        if (!body) continue;
        // The body's nodes are recorded with this loop's pass number, so in nested loops only the
        // innermost number shows.
        if (auto failed = co_await exec_region(chain, requests, env_name, ctx, *body, i, run)) co_return failed;
    }
    co_return std::nullopt;
}

// An empty result lets the caller go on. run_chain and run_chain_node both ask before they emit an
// event or execute anything.
std::optional<EngineError> Engine::held_chain(const std::vector<schema::ChainNode>& nodes,
                                             const std::map<std::string, schema::Request>& requests,
                                             const chain::ChainSendCtx& ctx) const {
    for (const schema::ChainNode& node : nodes) {
        if (node.type == schema::ChainNodeKind::Script)
            return held_until_trusted(project_trust(), ctx.auth.workspace, fmt::format("the script node '{}'", node.id));
    }
    for (const auto& [id, request] : requests) {
        if (auto held = held_before_trust(request, SendLayers{}, ctx.auth)) return held;
    }
    return std::nullopt;
}

asio::awaitable<chain::ChainRun> Engine::run_chain(schema::Chain chain, std::map<std::string, schema::Request> requests,
                                                   schema::Environment env, chain::ChainSendCtx ctx,
                                                   std::optional<std::string> target, std::uint64_t step_delay_ms,
                                                   std::function<void(ChainEvent)> sink) {
    // Before the first node: a held node later on must not follow requests already sent.
    if (auto held = held_chain(chain.nodes, requests, ctx)) {
        // A refused run emits no events, not even a start, and returns without any node outcomes.
        chain::ChainRun refused;
        refused.outcome.status = chain::RunStatus::Failed;
        refused.outcome.started_at_unix_ms = chain::unix_millis();
        refused.error = std::move(held);
        co_return refused;
    }
    const schema::ChainSettings settings = chain.settings.value_or(schema::ChainSettings{});
    RunCtx run;
    run.continue_on_error = settings.onError == schema::NodeErrorPolicy::Continue;
    // run keeps plain pointers to the graph and the regions, so both must stay alive and unmoved
    // until the last exec_region call has finished.
    const chain::Graph graph(chain);
    const chain::Regions regions = chain::compute_regions(graph, chain);
    const chain::Region& main = regions.main;
    const chain::Region& teardown = regions.teardown;
    run.graph = &graph;
    run.regions = &regions;
    run.target = std::move(target);
    run.variables = env.variables;
    run.sink = std::move(sink);
    run.step_delay_ms = step_delay_ms;
    // The budget starts here and covers the main region only. A missing timeout and one of zero
    // both mean no limit.
    run.deadline = chain::bound(settings.timeoutMs.has_value(), settings.timeoutMs.value_or(0));

    const Clock::time_point start = Clock::now();
    const std::uint64_t started_at = chain::unix_millis();
    run.emit(ChainEvent{ChainEvent::ChainStarted{chain.nodes.size()}});
    std::optional<EngineError> failed = co_await exec_region(chain, requests, env.name, ctx, main, std::nullopt, run);
    // Teardown runs however the main region ended, even after a timeout. The step count, stop flag
    // and deadline have to be renewed, since leftovers could end it before its first node.
    if (teardown.size() > 0) {
        run.steps = 0;
        run.stopped = false;
        run.in_teardown = true;
        if (run.target) {
            const auto target = graph.find(*run.target);
            // The target is kept only if it is a member of the teardown region, where it can then
            // stop the run early; otherwise teardown runs without one.
            if (!target || !teardown.contains(*target)) run.target.reset();
        }
        // Without a setting a default limit applies, so teardown is unlimited only when its
        // timeout is explicitly zero.
        run.deadline = chain::bound(true, settings.teardownTimeoutMs.value_or(chain::default_teardown_timeout_ms));
        (void)co_await exec_region(chain, requests, env.name, ctx, teardown, std::nullopt, run);
    }
    run.emit(ChainEvent{ChainEvent::ChainFinished{}});

    chain::ChainRun done;
    if (failed) {
        done.outcome.status = failed->is<EngineError::Timeout>() ? chain::RunStatus::TimedOut : chain::RunStatus::Failed;
    } else {
        // The list also holds handled failures and those from teardown, so either kind fails a run
        // whose main region reached its end. A teardown that runs out of time gives Failed rather
        // than TimedOut, because its returned error is dropped.
        done.outcome.status = run.failures.empty() ? chain::RunStatus::Passed : chain::RunStatus::Failed;
    }
    done.outcome.nodes = std::move(run.outcomes);
    done.outcome.failures = std::move(run.failures);
    done.outcome.variables = std::move(run.variables);
    done.outcome.started_at_unix_ms = started_at;
    done.outcome.duration_ms = millis_since(start);
    done.outcome.graph_visits = graph.visits();
    done.error = std::move(failed);
    co_return done;
}

// Executes one node with no deadline, pacing or error policy. An error goes straight back to the
// caller, in which case a NodeStarted event may have no NodeFinished to match. node and ctx are
// held by reference while the coroutine is suspended, so the caller must keep them alive until it
// completes.
asio::awaitable<EngineResult<chain::NodeOutcome>> Engine::run_chain_node(const schema::ChainNode& node,
                                                                         std::optional<schema::Request> request,
                                                                         std::string env_name,
                                                                         schema::TextMap variables,
                                                                         const chain::ChainSendCtx& ctx,
                                                                         std::function<void(ChainEvent)> sink) {
    std::map<std::string, schema::Request> held_requests;
    if (request) held_requests.emplace(node.id, *request);
    if (auto held = held_chain({node}, held_requests, ctx)) co_return std::move(*held);
    const auto emit = [&](ChainEvent event) {
        if (sink) sink(std::move(event));
    };
    emit(ChainEvent{ChainEvent::NodeStarted{node.id, node.type, std::nullopt}});
    const bool strict = strict_variables();
    if (auto inputs = chain::apply_inputs(node, variables, strict); !inputs) co_return std::move(inputs).error();
    const Clock::time_point start = Clock::now();
    chain::NodeOut out;
    // There are no earlier responses to check against here, so even an assert node gets the empty
    // target.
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
    // Copies the published values, which are moved into the outcome only afterwards.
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
    // With no RunCtx to ask, the region comes from the node's own setting, or main if it has none.
    outcome.region = node.region.value_or(schema::ChainRegion::Main);
    outcome.kind = node.type;
    co_return outcome;
}

}  // namespace morvane::engine
