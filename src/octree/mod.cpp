/*
 * Lays the cube around a box, stores corner samples in blocks, and turns those samples into octree
 * nodes. Eight corner values become a mask of inside bits, and the mask decides whether a leaf is
 * uniform or gets its own entry in surface_leaves. Splitting a leaf builds its eight children from
 * cached corners, appends them as one block, then turns the parent into an Interior node pointing
 * at it. The corners of a split must therefore be in the cache beforehand. A node's index refers
 * to blocks when it is Interior and to surface_leaves when it is Surface.
 */
#include "octree/mod.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "support/errors.hpp"

namespace voxtrel {

Cube cube_of(const BoundingBox& box) {
    const double extents[3] = {box.bbox_max.x - box.bbox_min.x, box.bbox_max.y - box.bbox_min.y,
                               box.bbox_max.z - box.bbox_min.z};
    // NaN loses against any number; it survives only when every extent is NaN.
    double size = extents[0];
    for (int a = 1; a < 3; ++a) {
        // Extents (NaN, 2, 5) give 2, then 5; with (5, NaN, 2) the comparison with NaN is false
        // and 5 stays.
        if (std::isnan(size) || extents[a] > size) size = extents[a];
    }
    Cube cube;
    cube.size = size;
    // Box centre minus half the edge: a box spanning 0..4 on x and 0..2 on y has size 4, so the
    // cube spans -1..3 on y.
    cube.origin = {(box.bbox_min.x + box.bbox_max.x) * 0.5 - size * 0.5,
                   (box.bbox_min.y + box.bbox_max.y) * 0.5 - size * 0.5,
                   (box.bbox_min.z + box.bbox_max.z) * 0.5 - size * 0.5};
    return cube;
}

// Blocks are copied one by one, in order, because block_index_ stores positions in blocks_. memo_
// is not taken over: its entries point into the other cache's blocks.
CornerCache::CornerCache(const CornerCache& other)
    : block_index_(other.block_index_),
      values_(other.values_),
      gradients_(other.gradients_),
      has_gradient_(other.has_gradient_),
      keep_gradients_(other.keep_gradients_) {
    blocks_.reserve(other.blocks_.size());
    for (const auto& block : other.blocks_) blocks_.push_back(std::make_unique<Block>(*block));
}

std::uint32_t* CornerCache::find_or_add_block(const BlockKey& key) {
    std::uint32_t* block = find_block({key, 0});
    if (block != nullptr) return block;
    auto fresh = std::make_unique_for_overwrite<Block>();
    // Every slot starts as npos, the value that marks a corner without a sample.
    fresh->fill(npos);
    block = fresh->data();
    // The size before the push is the new block's position, so this must come before push_back.
    block_index_.emplace(key, static_cast<std::uint32_t>(blocks_.size()));
    blocks_.push_back(std::move(fresh));
    memo_[memo_of(key)] = {key.x, key.y, key.z, block};
    return block;
}

std::pair<std::uint32_t, bool> CornerCache::try_emplace(const CornerKey& key) {
    const Place place = place_of(key);
    return claim(find_or_add_block(place.block)[place.slot]);
}

CornerSample CornerCache::at(const CornerKey& key) const {
    const std::uint32_t i = find(key);
    if (i == npos) throw std::out_of_range("corner key not in cache");
    return sample(i);
}

std::size_t CornerCache::memory_bytes() const {
    // The index's table is estimated from its load factor, with one extra byte per slot: 70
    // entries at a factor of 0.875 count as 80 slots.
    return values_.memory_bytes() + gradients_.memory_bytes() + has_gradient_.memory_bytes() +
           blocks_.size() * (sizeof(Block) + sizeof(std::unique_ptr<Block>)) +
           static_cast<std::size_t>(static_cast<double>(block_index_.size()) / block_index_.max_load_factor()) *
               (sizeof(BlockKey) + sizeof(std::uint32_t) + 1);
}

FoundNode find_node(const Octree& octree, const CellCoord& cell) {
    FoundNode found;
    found.node = octree.root;
    for (int b = static_cast<int>(cell.depth) - 1; b >= 0; --b) {
        if (found.node.kind != NodeKind::Interior) break;
        // Bit b of each coordinate picks the child, coarsest level first: x = 5 (binary 101) at
        // depth 3, with y = z = 0, goes through children 1, 0, 1.
        const int child = static_cast<int>(((cell.x >> b) & 1u) | (((cell.y >> b) & 1u) << 1) |
                                           (((cell.z >> b) & 1u) << 2));
        found.slot = {found.node.index, static_cast<std::uint8_t>(child)};
        found.node = octree.blocks[found.node.index][child];
        ++found.levels;
    }
    return found;
}

// Appends a Surface leaf's data (when the mask is mixed) and returns the node.
OctreeNode leaf_of_mask(Octree& octree, std::uint8_t mask, const std::array<double, 8>& values,
                        bool has_gradients) {
    if (mask == 0) return {NodeKind::Empty, 0};
    if (mask == 255) return {NodeKind::Full, 0};
    const auto index = static_cast<std::uint32_t>(octree.surface_leaves.size());
    octree.surface_leaves.push_back(SurfaceLeaf{values, has_gradients, mask});
    return {NodeKind::Surface, index};
}

// Bit i of the mask is set when corner i is inside: with only corners 0 and 3 below the iso value
// the mask is 1 + 8 = 9, a Surface leaf.
OctreeNode make_leaf(Octree& octree, const std::array<const CornerSample*, 8>& samples, double iso_value) {
    std::uint8_t mask = 0;
    std::array<double, 8> values;
    bool has_gradients = true;
    for (int i = 0; i < 8; ++i) {
        values[i] = samples[i]->value;
        if (is_inside(values[i], iso_value)) mask = static_cast<std::uint8_t>(mask | (1u << i));
        has_gradients = has_gradients && samples[i]->has_gradient;
    }
    return leaf_of_mask(octree, mask, values, has_gradients);
}

OctreeNode make_leaf(Octree& octree, const CornerCache& cache, const std::array<std::uint32_t, 8>& samples,
                     double iso_value) {
    std::uint8_t mask = 0;
    std::array<double, 8> values;
    for (int i = 0; i < 8; ++i) {
        values[i] = cache.value(samples[i]);
        if (is_inside(values[i], iso_value)) mask = static_cast<std::uint8_t>(mask | (1u << i));
    }
    // Uniform leaves store no data, so their gradient flags need not be read.
    if (mask == 0 || mask == 255) return leaf_of_mask(octree, mask, values, false);
    bool has_gradients = true;
    for (int i = 0; i < 8; ++i) has_gradients = has_gradients && cache.has_gradient(samples[i]);
    return leaf_of_mask(octree, mask, values, has_gradients);
}

// The cell must lie above max_depth, or the shift for the half edge would be negative. All corners
// are checked before a leaf is made, so a missing one throws with the octree unchanged.
ChildBlock make_children(Octree& octree, const CornerCache& cache, const CellCoord& cell,
                         const char* missing_message) {
    // The children share corners: look each of the 27 lattice points up once.
    const std::uint32_t h = std::uint32_t{1} << (octree.max_depth - cell.depth - 1);
    const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
    std::array<std::uint32_t, 27> points{};
    for (int p = 0; p < 27; ++p) {
        points[p] = cache.find(split_point_key(k0, h, p));
        if (points[p] == CornerCache::npos) throw InternalFailure(missing_message);
    }
    ChildBlock children;
    for (int c = 0; c < 8; ++c) {
        std::array<std::uint32_t, 8> samples;
        // Neighbouring children meet in the same point: child 0's corner 3 and child 1's corner 2
        // are both point 4.
        for (int i = 0; i < 8; ++i) samples[i] = points[child_corner_point(c, i)];
        children[c] = make_leaf(octree, cache, samples, octree.iso_value);
    }
    return children;
}

void subdivide_leaf(Octree& octree, const CornerCache& cache, const CellCoord& cell) {
    const ChildBlock children = make_children(octree, cache, cell, "corner not in cache during subdivision");
    const auto index = static_cast<std::uint32_t>(octree.blocks.size());
    octree.blocks.push_back(children);
    // The cell must be a leaf of the tree: were it inside a larger leaf, the descent would stop
    // there and that leaf would be overwritten.
    const FoundNode found = find_node(octree, cell);
    node_at(octree, found.slot) = {NodeKind::Interior, index};
}

std::vector<CellCoord> collect_leaves(const Octree& octree) {
    std::vector<CellCoord> leaves;
    for_each_leaf(octree, [&](const CellCoord& cell, const OctreeNode&) { leaves.push_back(cell); });
    return leaves;
}

namespace {

void count_subtree(const Octree& octree, const OctreeNode& node, std::uint8_t depth, OctreeStats& stats) {
    switch (node.kind) {
        case NodeKind::Empty: ++stats.empty_leaves; return;
        case NodeKind::Full: ++stats.full_leaves; return;
        case NodeKind::Surface:
            ++stats.surface_leaves;
            // Only Surface leaves raise this maximum; deeper Empty or Full leaves leave it alone.
            if (depth > stats.max_surface_depth) stats.max_surface_depth = depth;
            return;
        case NodeKind::Interior: {
            ++stats.interior_nodes;
            const ChildBlock& block = octree.blocks[node.index];
            for (const OctreeNode& child : block) {
                count_subtree(octree, child, static_cast<std::uint8_t>(depth + 1), stats);
            }
            return;
        }
    }
}

}  // namespace

OctreeStats collect_stats(const Octree& octree) {
    OctreeStats stats;
    count_subtree(octree, octree.root, 0, stats);
    return stats;
}

}  // namespace voxtrel
