#pragma once

// Finding and walking nodes: the descent from the root towards a cell (and
// its cursor forms for runs of nearby cells), and the pre-order walk that
// the passes over the tree use (the statistics, the selection of a level,
// the band's and balancing's lists of leaves).

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "octree/lattice.hpp"
#include "octree/tree.hpp"

namespace voxtrel {

// Result of descending from the root towards a cell: the node reached, how
// many levels were descended, and the slot holding that node.
struct FoundNode {
    OctreeNode node;
    std::uint8_t levels = 0;
    NodeSlot slot;
};

// Descends towards the cell while the current node is Interior. levels below
// the cell's depth means the cell lies inside the leaf reached.
FoundNode find_node(const Octree& octree, const CellCoord& cell);

// find_node for a run of nearby cells: each descent starts at the deepest
// node that the cell shares with the previous one, which for neighbouring
// cells in depth-first order is a few levels above the result. Gives what
// find_node gives as long as the tree does not change between lookups.
class NodeFinder {
public:
    explicit NodeFinder(const Octree& octree) : octree_(octree) {
        nodes_[0] = octree.root;
        slots_[0] = NodeSlot{};
    }

    FoundNode find(const CellCoord& cell) {
        int level = 0;
        if (has_last_) level = std::min(shared_depth(cell, last_), last_levels_);
        OctreeNode node = nodes_[level];
        for (int b = static_cast<int>(cell.depth) - 1 - level; b >= 0; --b) {
            if (node.kind != NodeKind::Interior) break;
            const int child = child_index_at(cell, b);
            slots_[level + 1] = {node.index, static_cast<std::uint8_t>(child)};
            node = octree_.blocks[node.index][child];
            nodes_[++level] = node;
        }
        last_ = cell;
        last_levels_ = level;
        has_last_ = true;
        FoundNode found;
        found.node = node;
        found.levels = static_cast<std::uint8_t>(level);
        found.slot = slots_[level];
        return found;
    }

private:
    const Octree& octree_;
    std::array<OctreeNode, 33> nodes_{};  // nodes_[i]: the node i levels below the root on the last path
    std::array<NodeSlot, 33> slots_{};
    CellCoord last_;
    int last_levels_ = 0;
    bool has_last_ = false;
};

// The nodes on the way from the root down to a leaf, indexed by depth.
using NodePath = std::array<OctreeNode, 33>;

// Refills path[from + 1 .. depth] for a leaf cell, keeping path[0 .. from],
// which must already hold the cell's ancestors down to depth from.
inline void descend_path_from(const Octree& octree, const CellCoord& cell, int from, NodePath& path) {
    if (from == 0) path[0] = octree.root;
    for (int level = from + 1; level <= cell.depth; ++level) {
        path[level] = octree.blocks[path[level - 1].index][child_index_at(cell, cell.depth - level)];
    }
}

// find_node for a cell that shares its ancestors down to depth `from` with
// the path of a leaf: the descent starts there rather than at the root.
// The slot of the result is not tracked.
inline FoundNode find_node_from(const Octree& octree, const NodePath& path, int from, const CellCoord& cell) {
    FoundNode found;
    found.node = path[static_cast<std::size_t>(from)];
    found.levels = static_cast<std::uint8_t>(from);
    for (int b = cell.depth - from - 1; b >= 0; --b) {
        if (found.node.kind != NodeKind::Interior) break;
        found.node = octree.blocks[found.node.index][child_index_at(cell, b)];
        ++found.levels;
    }
    return found;
}

// What a walk's enter returns for an Interior node: the children to go
// into, bit c for child c.
inline constexpr unsigned kAllChildren = 0xffu;
inline constexpr unsigned kNoChildren = 0u;

// Walks the subtree of a node in pre-order, children 0..7 in turn: calls
// enter(cell, node, slot) for each node reached, and goes into the children
// of an Interior node that enter names (see kAllChildren).
template <class Enter>
void walk_subtree(const Octree& octree, const OctreeNode& node, const CellCoord& cell, NodeSlot slot,
                  Enter& enter) {
    const unsigned children = enter(cell, node, slot);
    if (children == kNoChildren || node.kind != NodeKind::Interior) return;
    const ChildBlock& block = octree.blocks[node.index];
    for (int c = 0; c < 8; ++c) {
        if ((children >> c) & 1u) {
            walk_subtree(octree, block[c], child_cell(cell, c), {node.index, static_cast<std::uint8_t>(c)}, enter);
        }
    }
}

// walk_subtree from the root.
template <class Enter>
void walk_tree(const Octree& octree, Enter&& enter) {
    walk_subtree(octree, octree.root, CellCoord{}, NodeSlot{}, enter);
}

// Calls visit(cell, node, slot) for every leaf, depth first, children 0..7
// in turn.
template <class Visit>
void for_each_leaf(const Octree& octree, Visit&& visit) {
    walk_tree(octree, [&](const CellCoord& cell, const OctreeNode& node, NodeSlot slot) {
        if (node.kind != NodeKind::Interior) visit(cell, node, slot);
        return kAllChildren;
    });
}

// Every leaf's cell, in the order of for_each_leaf.
std::vector<CellCoord> collect_leaves(const Octree& octree);

// True when the node is a Surface leaf or an Interior node with one below it.
bool subtree_has_surface(const Octree& octree, const OctreeNode& node);

}  // namespace voxtrel
