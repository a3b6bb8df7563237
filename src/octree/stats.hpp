#pragma once

// The statistics of a built octree, as build_octree_adaptive returns them.

#include <cstdint>

#include "octree/tree.hpp"

namespace voxtrel {

// Summary of a built octree, in the order of the statistics tuple.
struct OctreeStats {
    std::uint64_t surface_leaves = 0;
    std::uint64_t interior_nodes = 0;
    std::uint64_t empty_leaves = 0;
    std::uint64_t full_leaves = 0;
    std::uint8_t max_surface_depth = 0;
    std::uint64_t evaluations = 0;
};

// Counts the nodes of each kind; evaluations is left 0 for the caller to set.
OctreeStats collect_stats(const Octree& octree);

}  // namespace voxtrel
