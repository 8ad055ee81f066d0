#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/contract/schema.hpp>

namespace morvane::engine::contract {

// A GraphQL type name or a protobuf message: what lies below a field, none for a leaf.
inline bool expandable(std::string_view key) { return !key.empty(); }
inline bool expandable(const void* key) { return key != nullptr; }

// One field of a walk; a key already expanded above it on its branch is not expanded again.
template <class Key>
struct LevelNode {
    SchemaField field;
    Key expands{};
    std::size_t parent = 0;  // index of the node it hangs from; 0 is the side's root
};

// A path of more segments than this is never expanded: inputs, outputs and messages all stop at
// seven segments, whichever kind of contract they come from.
inline constexpr std::size_t max_walk_segments = 7;

struct WalkedSide {
    std::vector<SchemaField> fields;  // by path
    std::optional<std::size_t> cutAt;
};

inline std::size_t path_segments(std::string_view path) {
    if (path.empty()) return 0;
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
}

inline std::string child_path(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    std::string path;
    path.reserve(prefix.size() + 1 + name.size());
    path.append(prefix).append(1, '.').append(name);
    return path;
}

// Walks one side a whole level at a time and keeps only whole levels, so what is kept is the
// same set a depth-first walk gives up to some depth. Cutting by count instead moves the cut
// whenever a field is added early in the walk, and every field it pushes out reads as removed.
// `root` is what the side's first level expands (empty when `first` already holds it);
// `children(key, parent_path, parent_index, out)` appends the fields of `key`, and `width(key)` says
// how many it appends, so that a level the budget cuts is never made. A node of `first`
// with more than one segment (an argument of a field below the root) joins the level of its
// segments, so what it expands to is bound as the rest of its depth is. A node with
// `max_segments` segments is never expanded. When the first level alone is over the budget, its
// first `budget` fields are kept and the side is cut at 0.
template <class Key, class Children, class Width>
WalkedSide walk_levels(Key root, std::vector<LevelNode<Key>> first, Children children, Width width,
                       std::size_t budget, std::size_t max_segments) {
    std::vector<LevelNode<Key>> nodes;
    nodes.reserve(1 + (expandable(root) ? width(root) : 0) + first.size());
    nodes.push_back(LevelNode<Key>{SchemaField{}, root, 0});
    if (expandable(root)) children(root, std::string_view(), 0, nodes);
    std::map<std::size_t, std::vector<LevelNode<Key>>> deeper;  // by segments
    for (LevelNode<Key>& node : first) {
        const std::size_t segments = path_segments(node.field.path);
        if (segments <= 1) {
            nodes.push_back(std::move(node));
        } else {
            deeper[segments].push_back(std::move(node));
        }
    }

    WalkedSide side;
    auto take = [&](std::size_t from, std::size_t to) {
        side.fields.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) side.fields.push_back(std::move(nodes[i].field));
        side.fields = sorted(std::move(side.fields));
    };
    if (nodes.size() - 1 > budget) {
        take(1, 1 + budget);
        side.cutAt = 0;
        return side;
    }

    auto on_branch = [&](std::size_t index) {
        const Key key = nodes[index].expands;
        for (std::size_t up = nodes[index].parent;; up = nodes[up].parent) {
            if (nodes[up].expands == key) return true;
            if (up == 0) return false;
        }
    };
    std::size_t level_begin = 1;
    std::vector<std::size_t> expanded;
    for (std::size_t segments = 1; level_begin < nodes.size() || !deeper.empty(); ++segments) {
        const std::size_t level_end = nodes.size();
        expanded.clear();
        std::size_t added = 0;
        for (std::size_t i = level_begin; segments < max_segments && i < level_end; ++i) {
            if (!expandable(nodes[i].expands) || on_branch(i)) continue;
            expanded.push_back(i);
            added += width(nodes[i].expands);
        }
        // The nodes of `first` joining below only add to the level: one its own expansions put over
        // the budget is cut before any of it is made.
        const bool over = level_end - 1 + added > budget;
        if (!over) {
            if (level_end + added > nodes.capacity()) nodes.reserve(std::max(level_end + added, 2 * nodes.capacity()));
            for (const std::size_t i : expanded) {
                // Lent to `children` and given back: nothing reads it while the level is made.
                std::string parent_path = std::move(nodes[i].field.path);
                children(nodes[i].expands, parent_path, i, nodes);
                nodes[i].field.path = std::move(parent_path);
            }
            if (auto joining = deeper.find(segments + 1); joining != deeper.end()) {
                for (LevelNode<Key>& node : joining->second) nodes.push_back(std::move(node));
                deeper.erase(joining);
            }
        }
        if (over || nodes.size() - 1 > budget) {
            take(1, level_end);
            side.cutAt = segments;
            return side;
        }
        level_begin = level_end;
    }
    take(1, nodes.size());
    return side;
}

}  // namespace morvane::engine::contract
