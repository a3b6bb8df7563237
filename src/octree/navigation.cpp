/*
 * Descends from the root to a cell, lists leaves, and searches a subtree for surface, reading the
 * tree without changing it.
 */
#include "octree/navigation.hpp"

namespace voxtrel {

FoundNode find_node(const Octree& octree, const CellCoord& cell) {
    FoundNode found;
    found.node = octree.root;
    for (int b = static_cast<int>(cell.depth) - 1; b >= 0; --b) {
        if (found.node.kind != NodeKind::Interior) break;
        const int child = child_index_at(cell, b);
        // Set together with the node, so the slot is where the returned node is stored; when the
        // root itself is returned, it keeps its default.
        found.slot = {found.node.index, static_cast<std::uint8_t>(child)};
        found.node = octree.blocks[found.node.index][child];
        ++found.levels;
    }
    return found;
}

std::vector<CellCoord> collect_leaves(const Octree& octree) {
    std::vector<CellCoord> leaves;
    for_each_leaf(octree, [&](const CellCoord& cell, const OctreeNode&, NodeSlot) { leaves.push_back(cell); });
    return leaves;
}

bool subtree_has_surface(const Octree& octree, const OctreeNode& node) {
    if (node.kind == NodeKind::Surface) return true;
    if (node.kind != NodeKind::Interior) return false;
    for (const OctreeNode& child : octree.blocks[node.index]) {
        // The first Surface leaf found ends the search through all levels.
        if (subtree_has_surface(octree, child)) return true;
    }
    return false;
}

}  // namespace voxtrel
