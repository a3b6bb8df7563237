#pragma once

// The octree model shared by construction, balancing and dual contouring:
// the cube and its corner lattice, cells, nodes stored eight to a block, the
// corner cache, and the primitives on them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "support/vector3.hpp"

namespace voxtrel {

// A cell corner on the lattice of depth max_depth (0 .. 2^max_depth per axis).
struct CornerKey {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    friend bool operator==(const CornerKey&, const CornerKey&) = default;
};

// A cell: x, y, z in cells of its own depth.
struct CellCoord {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    std::uint8_t depth = 0;
    friend bool operator==(const CellCoord&, const CellCoord&) = default;
};

struct CornerKeyHash {
    std::size_t operator()(const CornerKey& k) const noexcept;
};
struct CellCoordHash {
    std::size_t operator()(const CellCoord& c) const noexcept;
};

struct CornerSample {
    double value = 0.0;
    Vector3 gradient;
    bool has_gradient = false;
};

// Probed only, never iterated: results never depend on hash order.
using CornerCache = boost::unordered_flat_map<CornerKey, CornerSample, CornerKeyHash>;
using CornerKeySet = boost::unordered_flat_set<CornerKey, CornerKeyHash>;
using CellSet = boost::unordered_flat_set<CellCoord, CellCoordHash>;

enum class NodeKind : std::uint8_t { Empty, Full, Interior, Surface };

struct SurfaceLeaf {
    std::array<double, 8> corner_values{};
    std::array<Vector3, 8> corner_gradients{};
    bool has_gradients = false;  // all eight corner samples carried one
    std::uint8_t sign_mask = 0;  // bit i set when corner i is inside
};

// A node is a fixed-size value. Its payload is an index: for Interior the
// ChildBlock in Octree::blocks, for Surface the SurfaceLeaf in
// Octree::surface_leaves (kept out of line so that the many Empty, Full and
// Interior nodes stay eight bytes).
struct OctreeNode {
    NodeKind kind = NodeKind::Empty;
    std::uint32_t index = 0;
};

using ChildBlock = std::array<OctreeNode, 8>;

struct Octree {
    OctreeNode root;
    std::vector<ChildBlock> blocks;
    std::vector<SurfaceLeaf> surface_leaves;
    Vector3 cube_origin;
    double cube_size = 0.0;
    double iso_value = 0.0;
    std::uint8_t min_depth = 0;
    std::uint8_t max_depth = 0;
};

// Offsets of corner (or child) i: x = bit 0, y = bit 1, z = bit 2.
inline constexpr std::uint32_t corner_dx(int i) { return static_cast<std::uint32_t>(i & 1); }
inline constexpr std::uint32_t corner_dy(int i) { return static_cast<std::uint32_t>((i >> 1) & 1); }
inline constexpr std::uint32_t corner_dz(int i) { return static_cast<std::uint32_t>((i >> 2) & 1); }

// The 12 edges as (lower corner, upper corner); edges 4k..4k+3 run along
// axis k, edge 4k + j has offsets (j & 1, j >> 1) on the two other axes.
inline constexpr std::array<std::array<std::uint8_t, 2>, 12> EdgeTable = {{
    {0, 1}, {2, 3}, {4, 5}, {6, 7},
    {0, 2}, {1, 3}, {4, 6}, {5, 7},
    {0, 4}, {1, 5}, {2, 6}, {3, 7},
}};

// For each axis, the two other axes in axis order.
inline constexpr std::array<std::array<std::uint8_t, 2>, 3> OtherAxes = {{{1, 2}, {0, 2}, {0, 1}}};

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
