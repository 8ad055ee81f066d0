/*
 * Turns a chain into a graph of numbered vertices and divides its nodes into loop bodies, teardown
 * and main. Graph stores the edges sorted by source and by target, for quick walks in either
 * direction. compute_regions makes one depth-first pass that places most simple loop bodies in a
 * contiguous stretch, checks each stretch against the edges, and builds a separate set where a
 * stretch is not the true body. What the teardown nodes reach outside the bodies comes next, and
 * main is the rest. The chain has to outlive the graph, which points into it.
 */
#include "morvane/engine/chain/graph.hpp"

#include <algorithm>
#include <limits>

namespace morvane::engine::chain {

namespace {

using Vertex = Graph::Vertex;
// Stands for no vertex. Given to `reach` as `stop`, it equals no real vertex and holds nothing
// back.
constexpr Vertex none = std::numeric_limits<Vertex>::max();

bool has_handle(const schema::ChainEdge& edge, std::string_view handle) {
    return edge.sourceHandle && *edge.sourceHandle == handle;
}

// The vertices reachable from `starts` over every edge without entering `stop`, starts
// included (a start equal to `stop` left out).
std::vector<char> reach(const Graph& graph, const std::vector<Vertex>& starts, Vertex stop) {
    std::vector<char> seen(graph.size(), 0);
    std::vector<Vertex> stack;
    for (const Vertex start : starts) {
        // A vertex is marked when it is pushed, not when it is popped, so it enters the stack once
        // even in a cycle or with repeated starts.
        if (start != stop && !seen[start]) seen[start] = 1, stack.push_back(start);
    }
    while (!stack.empty()) {
        const Vertex v = stack.back();
        stack.pop_back();
        for (const Graph::EdgeIndex e : graph.out(v)) {
            graph.count();
            const Vertex t = graph.target(e);
            if (t != stop && !seen[t]) seen[t] = 1, stack.push_back(t);
        }
    }
    return seen;
}

std::vector<Vertex> targets_of(const Graph& graph, Vertex loop, std::string_view handle) {
    std::vector<Vertex> out;
    for (const Graph::EdgeIndex e : graph.out(loop)) {
        if (has_handle(graph.edge(e), handle)) out.push_back(graph.target(e));
    }
    return out;
}

// The body as its own set: reachable from the "body" targets, less what the "done" targets
// reach, never through the loop node.
std::vector<Vertex> explicit_body(const Graph& graph, Vertex loop) {
    // Both walks stop at the loop node; otherwise the edge back to it would let the body reach the
    // "done" side. With body -> A -> B, done -> C and an edge A -> C, the walks give {A, B, C} and
    // {C}, so the body is {A, B}.
    const std::vector<char> body = reach(graph, targets_of(graph, loop, "body"), loop);
    const std::vector<char> after = reach(graph, targets_of(graph, loop, "done"), loop);
    std::vector<Vertex> out;
    // Going up by vertex number leaves the result sorted, which Region::contains relies on for its
    // binary search.
    for (Vertex v = 0; v < graph.size(); ++v) {
        if (body[v] && !after[v] && v != loop) out.push_back(v);
    }
    graph.count(graph.size());
    return out;
}

}  // namespace

Graph::Graph(const schema::Chain& chain) : edges_(&chain.edges) {
    // Nodes are numbered before edges, so ids that occur only in edges come last. Those have no
    // node, and their entry in `nodes_` stays null.
    for (const schema::ChainNode& node : chain.nodes) intern(node.id);
    source_.reserve(chain.edges.size());
    target_.reserve(chain.edges.size());
    for (const schema::ChainEdge& edge : chain.edges) {
        source_.push_back(intern(edge.source));
        target_.push_back(intern(edge.target));
    }
    nodes_.assign(ids_.size(), nullptr);
    // If two nodes share an id they share a vertex, and the later node is the one kept.
    for (const schema::ChainNode& node : chain.nodes) nodes_[index_.at(node.id)] = &node;
    // Counting sort by vertex keeps each vertex's edges in list order.
    const auto index_by = [&](const std::vector<Vertex>& key, std::vector<std::uint32_t>& first,
                              std::vector<EdgeIndex>& all) {
        first.assign(ids_.size() + 1, 0);
        // Counts go one place up so that the running sum turns `first[v]` into the start of v's
        // edges. For two vertices and keys {1, 0, 1}, `first` becomes {0, 1, 3} and `all` becomes
        // {1, 0, 2}: vertex 0 has edge 1, vertex 1 has edges 0 and 2.
        for (const Vertex v : key) ++first[v + 1];
        for (std::size_t v = 0; v < ids_.size(); ++v) first[v + 1] += first[v];
        all.resize(key.size());
        std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
        for (EdgeIndex e = 0; e < key.size(); ++e) all[next[key[e]]++] = e;
    };
    index_by(source_, out_first_, out_);
    index_by(target_, in_first_, in_);
}

// Gives a new id the next free number and a known id its old one. The address of the caller's
// string is stored, so it must not be a temporary.
Graph::Vertex Graph::intern(const std::string& id) {
    const auto [found, added] = index_.try_emplace(std::string_view(id), static_cast<Vertex>(ids_.size()));
    if (added) ids_.push_back(&id);
    return found->second;
}

std::optional<Graph::Vertex> Graph::find(std::string_view id) const {
    const auto found = index_.find(id);
    if (found == index_.end()) return std::nullopt;
    return found->second;
}

Region Region::flags(const Graph& graph, std::vector<char> members) {
    Region region;
    region.kind_ = Kind::Flags;
    region.graph_ = &graph;
    for (Vertex v = 0; v < members.size(); ++v) {
        // Vertices without a node are dropped here, so size, contains and members agree on real
        // nodes only.
        if (members[v] && !graph.node(v)) members[v] = 0;
        region.size_ += members[v] ? 1 : 0;
    }
    region.flags_ = std::move(members);
    return region;
}

Region Region::interval(const Graph& graph, Vertex loop, const std::vector<Vertex>& order,
                        const std::vector<std::uint32_t>& position, std::uint32_t begin, std::uint32_t end,
                        std::size_t size) {
    Region region;
    region.kind_ = Kind::Interval;
    region.graph_ = &graph;
    region.loop_ = loop;
    // The region borrows these two buffers instead of copying them. They must stay in place and
    // unchanged while it is used: moving the vectors keeps their buffers, copying them makes new
    // ones that the region does not follow.
    region.order_ = order.data();
    region.position_ = position.data();
    region.begin_ = begin;
    region.end_ = end;
    region.size_ = size;
    return region;
}

// The members must come in ascending order; removing those without a node keeps that order.
Region Region::sorted(const Graph& graph, Vertex loop, std::vector<Vertex> members) {
    Region region;
    region.kind_ = Kind::Sorted;
    region.graph_ = &graph;
    region.loop_ = loop;
    std::erase_if(members, [&](Vertex v) { return !graph.node(v); });
    region.size_ = members.size();
    region.sorted_ = std::move(members);
    return region;
}

bool Region::contains(Vertex v) const {
    switch (kind_) {
    case Kind::Flags: return flags_[v] != 0;
    case Kind::Interval: return position_[v] >= begin_ && position_[v] < end_ && graph_->node(v);
    case Kind::Sorted: return std::binary_search(sorted_.begin(), sorted_.end(), v);
    }
    return false;
}

// The order depends on the kind: flags and sorted sets come by ascending vertex number, an
// interval in depth-first order.
std::vector<Vertex> Region::members() const {
    std::vector<Vertex> out;
    out.reserve(size_);
    switch (kind_) {
    case Kind::Flags:
        for (Vertex v = 0; v < flags_.size(); ++v) {
            if (flags_[v]) out.push_back(v);
        }
        graph_->count(flags_.size());
        break;
    case Kind::Interval:
        for (std::uint32_t p = begin_; p < end_; ++p) {
            if (graph_->node(order_[p])) out.push_back(order_[p]);
        }
        graph_->count(end_ - begin_);
        break;
    case Kind::Sorted: out = sorted_, graph_->count(sorted_.size()); break;
    }
    return out;
}

const Region* Regions::body(Vertex loop) const {
    const auto found = bodies.find(loop);
    return found == bodies.end() ? nullptr : &found->second;
}

Regions compute_regions(const Graph& graph, const schema::Chain& chain) {
    const std::size_t n = graph.size();
    std::vector<char> is_loop(n, 0);
    for (const schema::ChainNode& node : chain.nodes) {
        // The lookup cannot fail, because the graph has interned the id of every node in the
        // chain.
        if (node.type == schema::ChainNodeKind::Loop) is_loop[*graph.find(node.id)] = 1;
    }

    // One depth-first order in which a loop node's "body" edges are followed before its
    // others, so that what is first found through them follows the loop node contiguously.
    Regions regions;
    regions.position.assign(n, 0);
    regions.order.reserve(n);
    std::vector<std::uint32_t> body_end(n, 0);
    std::vector<char> seen(n, 0);
    // The place where a vertex's walk was left off. A loop node goes through its edges twice,
    // first for "body" and then for the others, and `body_phase` tells which pass is running.
    struct Frame {
        Vertex v;
        std::uint32_t cursor;
        bool body_phase;
    };
    std::vector<Frame> stack;
    const auto discover = [&](Vertex v) {
        seen[v] = 1;
        regions.position[v] = static_cast<std::uint32_t>(regions.order.size());
        regions.order.push_back(v);
        stack.push_back({v, 0, is_loop[v] != 0});
    };
    for (Vertex root = 0; root < n; ++root) {
        if (seen[root]) continue;
        discover(root);
        while (!stack.empty()) {
            Frame& frame = stack.back();
            const auto edges = graph.out(frame.v);
            // When the first pass ends, the vertices found since the loop node are its candidate
            // body. With L at position 0, body -> A -> B and done -> C, `order` then holds three
            // entries, so the stretch is [1, 3), and C lands at 3 in the second pass.
            if (frame.cursor == edges.size()) {
                if (frame.body_phase) {
                    body_end[frame.v] = static_cast<std::uint32_t>(regions.order.size());
                    frame.body_phase = false;
                    frame.cursor = 0;
                } else {
                    stack.pop_back();
                }
                continue;
            }
            const Graph::EdgeIndex e = edges[frame.cursor++];
            graph.count();
            if (is_loop[frame.v] && has_handle(graph.edge(e), "body") != frame.body_phase) continue;
            // `discover` may grow the stack and leave `frame` dangling, so it has to be the last
            // thing done in this round.
            const Vertex t = graph.target(e);
            if (!seen[t]) discover(t);
        }
    }

    // The innermost loop whose interval holds each vertex.
    const auto begin_of = [&](Vertex loop) { return regions.position[loop] + 1; };
    const auto holds = [&](Vertex loop, Vertex v) {
        return regions.position[v] >= begin_of(loop) && regions.position[v] < body_end[loop];
    };
    std::vector<Vertex> inner(n, none);
    std::vector<Vertex> open;
    // Stretches nest, so a stack of the open ones is enough and its top is the innermost. A loop
    // is pushed only after its own entry is set, which makes `inner[loop]` the loop around it and
    // lets the checks below climb outwards.
    for (std::uint32_t p = 0; p < n; ++p) {
        while (!open.empty() && body_end[open.back()] <= p) open.pop_back();
        const Vertex v = regions.order[p];
        inner[v] = open.empty() ? none : open.back();
        if (is_loop[v] && body_end[v] > p + 1) open.push_back(v);
    }
    graph.count(n);

    // An interval is the body exactly when nothing in it leads out except to its loop node or
    // into it except from inside or from the loop node other than by "done", and every "body"
    // edge lands in it. Any loop for which that fails gets its body as its own set.
    std::vector<char> own_set(n, 0);
    for (Vertex loop = 0; loop < n; ++loop) {
        if (!is_loop[loop]) continue;
        // A "body" target already found by an earlier walk lies outside the stretch, so the
        // stretch would miss it.
        for (const Graph::EdgeIndex e : graph.out(loop)) {
            const Vertex t = graph.target(e);
            if (has_handle(graph.edge(e), "body") && t != loop && !holds(loop, t)) own_set[loop] = 1;
        }
    }
    for (Graph::EdgeIndex e = 0; e < chain.edges.size(); ++e) {
        graph.count();
        const Vertex u = graph.source(e);
        const Vertex v = graph.target(e);
        // Climbs from the innermost loop around the source and marks those the edge leaves. It may
        // stop at the first loop that holds the target or is the target, since the outer stretches
        // hold it too.
        for (Vertex loop = inner[u]; loop != none && !holds(loop, v) && v != loop; loop = inner[loop]) {
            own_set[loop] = 1;
        }
        const bool done = has_handle(graph.edge(e), "done");
        // The same climb for edges that enter. The loop node itself may lead in, but not by
        // "done", because what follows the loop is not part of its body.
        for (Vertex loop = inner[v]; loop != none && !holds(loop, u) && (u != loop || done); loop = inner[loop]) {
            own_set[loop] = 1;
        }
    }

    // Vertices with a node before each position, so that an interval knows its size at once.
    std::vector<std::uint32_t> with_node(n + 1, 0);
    // A running total: the nodes in [begin, end) number `with_node[end] - with_node[begin]`,
    // without a walk over the stretch.
    for (std::uint32_t p = 0; p < n; ++p) with_node[p + 1] = with_node[p] + (graph.node(regions.order[p]) ? 1 : 0);
    std::vector<std::int32_t> cover(n + 1, 0);
    regions.in_body.assign(n, 0);
    for (Vertex loop = 0; loop < n; ++loop) {
        if (!is_loop[loop]) continue;
        if (own_set[loop]) {
            std::vector<Vertex> body = explicit_body(graph, loop);
            for (const Vertex v : body) regions.in_body[v] = 1;
            regions.bodies.emplace(loop, Region::sorted(graph, loop, std::move(body)));
            continue;
        }
        const std::uint32_t begin = begin_of(loop);
        const std::uint32_t end = std::max(begin, body_end[loop]);
        // Marks only the two ends; the running sum below is above zero exactly inside some
        // stretch. For [1, 4) and [2, 3) it reads 1, 2, 1 at positions 1 to 3 and 0 at 4. An empty
        // stretch cancels itself out.
        ++cover[begin], --cover[end];
        regions.bodies.emplace(loop, Region::interval(graph, loop, regions.order, regions.position, begin, end,
                                                      with_node[end] - with_node[begin]));
    }
    std::int32_t depth = 0;
    for (std::uint32_t p = 0; p < n; ++p) {
        depth += cover[p];
        if (depth > 0) regions.in_body[regions.order[p]] = 1;
    }

    // Teardown: what the teardown nodes reach (an id of empty text stops the walk), less the bodies.
    std::vector<Vertex> starts;
    for (const schema::ChainNode& node : chain.nodes) {
        if (node.region == schema::ChainRegion::Teardown) starts.push_back(*graph.find(node.id));
    }
    std::vector<char> teardown(n, 0);
    if (!starts.empty()) {
        const std::optional<Vertex> empty_id = graph.find("");
        teardown = reach(graph, starts, empty_id.value_or(none));
        for (Vertex v = 0; v < n; ++v) {
            // A body wins over teardown, so a loop reached from a teardown node keeps its body
            // apart while the loop node itself may be teardown.
            if (regions.in_body[v]) teardown[v] = 0;
        }
    }
    std::vector<char> main(n, 0);
    for (const schema::ChainNode& node : chain.nodes) {
        const Vertex v = *graph.find(node.id);
        // Main takes the nodes that neither a body nor teardown has claimed, so it overlaps with
        // neither. This must come before `teardown` is moved away below.
        main[v] = !regions.in_body[v] && !teardown[v];
    }
    graph.count(3 * n);
    regions.teardown = Region::flags(graph, std::move(teardown));
    regions.main = Region::flags(graph, std::move(main));
    return regions;
}

}  // namespace morvane::engine::chain
