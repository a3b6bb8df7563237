#pragma once

// The octree itself: nodes stored eight to a block, Surface leaf data kept
// out of line, and the slot a node lives in. How to walk and search it is in
// navigation.hpp; how leaves are made and split, in split.hpp.

#include <array>
#include <cstdint>
#include <vector>

#include "octree/lattice.hpp"
#include "support/chunked_array.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

enum class NodeKind : std::uint8_t { Empty, Full, Interior, Surface };

// The corner gradients of a Surface leaf are not copied here: they are the
// cache samples of its corner keys, which never change once stored, and only
// construction reads them (while the cache exists).
struct SurfaceLeaf {
    std::array<double, 8> corner_values{};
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

// The field's gradients at a leaf's eight corners, in single precision:
// they place crossings within a cell, where a float's rounding is far below
// what the placement itself leaves, at half the memory.
using CornerGradients = std::array<std::array<float, 3>, 8>;

struct Octree {
    OctreeNode root;
    // Chunked: growing never copies what is stored.
    ChunkedArray<ChildBlock> blocks;
    ChunkedArray<SurfaceLeaf> surface_leaves;
    Vector3 cube_origin;
    double cube_size = 0.0;
    double iso_value = 0.0;
    std::uint8_t min_depth = 0;
    std::uint8_t max_depth = 0;
    // The finest cells the construction works on (lattice.hpp).
    ActiveBox active;
    // Whether the field returned gradients while the tree was built.
    bool field_gradients = false;
    // Economical construction of a field with gradients: the gradients at
    // each surface leaf's corners (index as surface_leaves, numbered as
    // corners are), NaN where a corner's sample carried none; else empty.
    std::vector<CornerGradients> surface_gradients;
};

inline bool is_active(const Octree& octree, const CellCoord& cell) {
    return octree.active.overlaps(cell, octree.max_depth);
}

inline bool is_uniform_leaf(const OctreeNode& node) {
    return node.kind == NodeKind::Empty || node.kind == NodeKind::Full;
}

// Where a node lives: a child slot of a block, or the root.
struct NodeSlot {
    static constexpr std::uint32_t root_block = 0xffffffffu;
    std::uint32_t block = root_block;
    std::uint8_t child = 0;
};

inline OctreeNode& node_at(Octree& octree, NodeSlot slot) {
    return slot.block == NodeSlot::root_block ? octree.root : octree.blocks[slot.block][slot.child];
}
inline const OctreeNode& node_at(const Octree& octree, NodeSlot slot) {
    return slot.block == NodeSlot::root_block ? octree.root : octree.blocks[slot.block][slot.child];
}

inline double lattice_step(const Octree& octree) { return lattice_step(octree.cube_size, octree.max_depth); }

inline Vector3 key_world_point(const Octree& octree, const CornerKey& key) {
    return key_world_point(octree.cube_origin, lattice_step(octree), key);
}

}  // namespace voxtrel
