#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <morvane/schema/chain.hpp>

namespace morvane::engine::chain {

// The ids of one chain as dense numbers, with its edges indexed by source and by target, built
// once per run so that no later step scans the whole edge list for one node. An id that only
// edges name is a vertex without a node. The graph refers to the chain it was built from.
class Graph {
public:
    using Vertex = std::uint32_t;
    using EdgeIndex = std::uint32_t;

    explicit Graph(const schema::Chain& chain);

    std::size_t size() const { return ids_.size(); }
    std::optional<Vertex> find(std::string_view id) const;
    const std::string& id(Vertex v) const { return *ids_[v]; }
    // The node of the id (of several with one id, the later); null for an id only edges name.
    const schema::ChainNode* node(Vertex v) const { return nodes_[v]; }
    // Edge indices in the order of the chain's edge list.
    std::span<const EdgeIndex> out(Vertex v) const { return span_of(out_first_, out_, v); }
    std::span<const EdgeIndex> in(Vertex v) const { return span_of(in_first_, in_, v); }
    const schema::ChainEdge& edge(EdgeIndex e) const { return (*edges_)[e]; }
    Vertex source(EdgeIndex e) const { return source_[e]; }
    Vertex target(EdgeIndex e) const { return target_[e]; }

    // Vertices and edges looked at by the region computation, passes and reports of a run: the
    // measure by which their cost is bounded in nodes plus edges.
    void count(std::uint64_t n = 1) const { visits_ += n; }
    std::uint64_t visits() const { return visits_; }

private:
    static std::span<const EdgeIndex> span_of(const std::vector<std::uint32_t>& first,
                                              const std::vector<EdgeIndex>& all, Vertex v) {
        return std::span<const EdgeIndex>(all.data() + first[v], first[v + 1] - first[v]);
    }
    Vertex intern(const std::string& id);

    const std::vector<schema::ChainEdge>* edges_;
    std::unordered_map<std::string_view, Vertex> index_;
    std::vector<const std::string*> ids_;
    std::vector<const schema::ChainNode*> nodes_;
    std::vector<Vertex> source_, target_;
    std::vector<std::uint32_t> out_first_, in_first_;
    std::vector<EdgeIndex> out_, in_;
    mutable std::uint64_t visits_ = 0;
};

// The node sets of one region: the main region, the teardown region or one loop's body. Only
// vertices with a node belong to a region.
class Region {
public:
    enum class Kind { Flags, Interval, Sorted };

    // Members by vertex (main and teardown regions).
    static Region flags(const Graph& graph, std::vector<char> members);
    // The vertices at positions [begin, end) of a depth-first order; `size` of them have a node.
    static Region interval(const Graph& graph, Graph::Vertex loop, const std::vector<Graph::Vertex>& order,
                           const std::vector<std::uint32_t>& position, std::uint32_t begin, std::uint32_t end,
                           std::size_t size);
    static Region sorted(const Graph& graph, Graph::Vertex loop, std::vector<Graph::Vertex> members);

    bool contains(Graph::Vertex v) const;
    std::size_t size() const { return size_; }
    Kind kind() const { return kind_; }
    // The loop node whose body this is.
    std::optional<Graph::Vertex> loop() const { return loop_; }
    // Every member, in no particular order.
    std::vector<Graph::Vertex> members() const;

private:
    Kind kind_ = Kind::Sorted;
    const Graph* graph_ = nullptr;
    std::optional<Graph::Vertex> loop_;
    std::vector<char> flags_;
    // Into the buffers of the order and positions, which outlive moves of their vectors.
    const Graph::Vertex* order_ = nullptr;
    const std::uint32_t* position_ = nullptr;
    std::uint32_t begin_ = 0, end_ = 0;
    std::vector<Graph::Vertex> sorted_;
    std::size_t size_ = 0;
};

// Every region of a run, computed once before it starts. A loop body is an interval of one
// depth-first order of the graph whenever the chain's loops are entered and left only through
// their loop nodes (so nested bodies share that order instead of each holding a copy); a body
// reached in any other way is held as its own set.
struct Regions {
    std::vector<Graph::Vertex> order;       // depth-first preorder
    std::vector<std::uint32_t> position;    // of each vertex in `order`
    std::unordered_map<Graph::Vertex, Region> bodies;  // by loop vertex
    std::vector<char> in_body;              // the union of all bodies, by vertex
    Region main;
    Region teardown;

    const Region* body(Graph::Vertex loop) const;
};

Regions compute_regions(const Graph& graph, const schema::Chain& chain);

}  // namespace morvane::engine::chain
