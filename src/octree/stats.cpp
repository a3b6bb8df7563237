/*
 * Tallies the nodes by kind in one walk over the tree, changing nothing in it.
 */
#include "octree/stats.hpp"

#include "octree/navigation.hpp"

namespace voxtrel {

OctreeStats collect_stats(const Octree& octree) {
    OctreeStats stats;
    walk_tree(octree, [&](const CellCoord& cell, const OctreeNode& node, NodeSlot) {
        switch (node.kind) {
            case NodeKind::Empty: ++stats.empty_leaves; break;
            case NodeKind::Full: ++stats.full_leaves; break;
            case NodeKind::Surface:
                ++stats.surface_leaves;
                // Keeps the running maximum, so visiting order does not matter; it stays 0 when
                // there is no Surface leaf.
                if (cell.depth > stats.max_surface_depth) stats.max_surface_depth = cell.depth;
                break;
            case NodeKind::Interior: ++stats.interior_nodes; break;
        }
        return kAllChildren;
    });
    return stats;
}

}  // namespace voxtrel
