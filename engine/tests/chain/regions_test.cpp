/*
 * Compares the engine's split of a chain into loop bodies, teardown and main with a slow, direct
 * reading of the definition on random graphs. Each round builds a chain, computes its regions
 * once, then checks every loop's body, the teardown and the remainder in that order, since
 * teardown gives way to bodies and main to both. Regions can be stored as intervals or as sets of
 * their own, so the test also counts how often each form came up for a loop body.
 */
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <morvane/engine/chain/graph.hpp>

namespace morvane::engine::chain {
namespace {

using Ids = std::set<std::string>;

// The regions as defined, by scanning every edge for every node reached.
Ids reach(const schema::Chain& chain, const std::vector<std::string>& starts, const std::string& stop) {
    // Ids enter `seen` when first pushed, so cycles and duplicate edges cannot keep the walk
    // going. `stop` is never entered, neither as a start nor through an edge. The result may hold
    // ids that are only edge targets and have no node.
    Ids seen;
    std::vector<std::string> stack;
    for (const std::string& s : starts) {
        if (s != stop && seen.insert(s).second) stack.push_back(s);
    }
    while (!stack.empty()) {
        const std::string node = stack.back();
        stack.pop_back();
        for (const schema::ChainEdge& e : chain.edges) {
            if (e.source == node && e.target != stop && seen.insert(e.target).second) stack.push_back(e.target);
        }
    }
    return seen;
}

// A loop's body is what its `body` edges reach without passing through the loop again, minus
// everything its `done` edges reach. A node reachable from both therefore belongs to what follows
// the loop.
Ids plain_body(const schema::Chain& chain, const std::string& loop) {
    std::vector<std::string> body, done;
    for (const schema::ChainEdge& e : chain.edges) {
        if (e.source == loop && e.sourceHandle == "body") body.push_back(e.target);
        if (e.source == loop && e.sourceHandle == "done") done.push_back(e.target);
    }
    Ids out = reach(chain, body, loop);
    for (const std::string& id : reach(chain, done, loop)) out.erase(id);
    return out;
}

// Collects the region's ids and also checks, for every vertex of the graph, that contains() agrees
// with the member list, so each comparison below tests both ways of asking.
Ids members(const Graph& graph, const Region& region) {
    Ids out;
    for (const Graph::Vertex v : region.members()) out.insert(graph.id(v));
    for (Graph::Vertex v = 0; v < graph.size(); ++v) {
        EXPECT_EQ(region.contains(v), out.contains(graph.id(v))) << graph.id(v);
    }
    return out;
}

// Small graphs of every shape, loops entered from the side and left anywhere included: the
// shared-order intervals and the sets of their own must both give the regions as defined.
TEST(ChainRegions, AgreeWithTheDefinitionOnRandomGraphs) {
    // The fixed seed gives the same graphs on every run, so a round number in a failure message
    // can be reproduced.
    std::mt19937 random(43);
    // `body` is listed twice to make body edges twice as likely as any other kind.
    const std::vector<std::optional<std::string>> handles = {std::nullopt, "body", "body", "done", "error"};
    std::size_t intervals = 0, own_sets = 0;
    for (int round = 0; round < 3000; ++round) {
        schema::Chain chain;
        const int n = 2 + static_cast<int>(random() % 8);
        for (int i = 0; i < n; ++i) {
            schema::ChainNode node;
            node.id = fmt::format("n{}", i);
            node.type = random() % 2 ? schema::ChainNodeKind::Loop : schema::ChainNodeKind::Merge;
            if (random() % 6 == 0) node.region = schema::ChainRegion::Teardown;
            chain.nodes.push_back(node);
        }
        const int edges = static_cast<int>(random() % (2 * n + 1));
        for (int i = 0; i < edges; ++i) {
            const int source = static_cast<int>(random() % n);
            // Mostly forward, so that nested, structured bodies are common.
            const int target = random() % 4 ? source + 1 + static_cast<int>(random() % 3) : static_cast<int>(random() % n);
            // The modulus n + 1 lets a target name a node that does not exist: with n = 4, source
            // 3 can step to 4, 5 or 6, giving n4, which has no node, or wrapping to n0 or n1.
            chain.edges.push_back({fmt::format("e{}", i), fmt::format("n{}", source), fmt::format("n{}", target % (n + 1)),
                                   handles[random() % handles.size()]});
        }
        const Graph graph(chain);
        const Regions regions = compute_regions(graph, chain);
        Ids all_bodies;
        for (const schema::ChainNode& node : chain.nodes) {
            if (node.type != schema::ChainNodeKind::Loop) continue;
            Ids expected = plain_body(chain, node.id);
            // Bodies are gathered before ids without a node are removed; the teardown below
            // filters those ids again itself.
            all_bodies.insert(expected.begin(), expected.end());
            // A missing target still has a vertex, so find() succeeds, but no node behind it, and
            // regions hold only real nodes.
            std::erase_if(expected, [&](const std::string& id) { return !graph.node(*graph.find(id)); });
            const Region* body = regions.body(*graph.find(node.id));
            // Every loop must have a body region, even one without `body` edges, whose region is
            // then empty.
            ASSERT_TRUE(body);
            (body->kind() == Region::Kind::Interval ? intervals : own_sets) += 1;
            EXPECT_EQ(members(graph, *body), expected) << "round " << round << " loop " << node.id;
        }
        std::vector<std::string> teardown_starts;
        for (const schema::ChainNode& node : chain.nodes) {
            if (node.region == schema::ChainRegion::Teardown) teardown_starts.push_back(node.id);
        }
        Ids teardown = teardown_starts.empty() ? Ids{} : reach(chain, teardown_starts, "");
        // Loop bodies take precedence: a node reached from a teardown start but lying in some
        // loop's body is not part of the teardown.
        std::erase_if(teardown, [&](const std::string& id) { return all_bodies.contains(id) || !graph.node(*graph.find(id)); });
        EXPECT_EQ(members(graph, regions.teardown), teardown) << "round " << round;
        // Main is whatever is left, so every node falls into at least one region.
        Ids main;
        for (const schema::ChainNode& node : chain.nodes) {
            if (!all_bodies.contains(node.id) && !teardown.contains(node.id)) main.insert(node.id);
        }
        EXPECT_EQ(members(graph, regions.main), main) << "round " << round;
    }
    // These floors make sure both storage forms were really exercised; without them the test could
    // pass with one form hardly ever chosen.
    EXPECT_GT(intervals, 1000u);
    EXPECT_GT(own_sets, 100u);
}

}  // namespace
}  // namespace morvane::engine::chain
