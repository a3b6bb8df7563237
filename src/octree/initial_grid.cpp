#include "octree/initial_grid.hpp"

#include <array>
#include <cstddef>

#include "octree/refine.hpp"
#include "octree/sampling.hpp"
#include "octree/split.hpp"
#include "support/errors.hpp"

namespace voxtrel {

namespace {

bool collapsed_may_hold_surface(const Octree& octree, const CornerCache& cache, const CellCoord& cell,
                                const RefinementRule& rule) {
    std::array<double, 8> values;
    for (int i = 0; i < 8; ++i) {
        const std::uint32_t sample = cache.find(corner_key(cell, i, octree.max_depth));
        if (sample == CornerCache::npos) throw InternalFailure("corner not in cache");
        values[i] = cache.value(sample);
    }
    return bounds_may_hold_surface(octree, rule, cell, values);
}

// The tree of one cell down to target_depth over the initial grid.
OctreeNode build_uniform_subtree(Octree& octree, const CornerCache& cache, const CellCoord& cell,
                                 std::uint8_t target_depth, const RefinementRule& rule) {
    if (cell.depth == target_depth) {
        std::array<std::uint32_t, 8> samples;
        for (int i = 0; i < 8; ++i) {
            samples[i] = cache.find(corner_key(cell, i, octree.max_depth));
            if (samples[i] == CornerCache::npos) throw InternalFailure("corner not in cache");
        }
        return make_leaf(octree, cache, samples, octree.iso_value);
    }
    ChildBlock children;
    for (int c = 0; c < 8; ++c) {
        children[c] = build_uniform_subtree(octree, cache, child_cell(cell, c), target_depth, rule);
    }
    bool all_full = true;
    bool all_empty = true;
    for (const OctreeNode& child : children) {
        all_full = all_full && child.kind == NodeKind::Full;
        all_empty = all_empty && child.kind == NodeKind::Empty;
    }
    // With a Lipschitz bound, a collapsed leaf must be one the bound rules
    // out: refinement tests the leaves of min_depth only, so a coarser leaf
    // that the level set may cross would never be looked at again.
    if ((all_full || all_empty) && rule.lipschitz > 0.0 && collapsed_may_hold_surface(octree, cache, cell, rule)) {
        all_full = all_empty = false;
    }
    if (all_full) return {NodeKind::Full, 0};
    if (all_empty) return {NodeKind::Empty, 0};
    const auto index = static_cast<std::uint32_t>(octree.blocks.size());
    octree.blocks.push_back(children);
    return {NodeKind::Interior, index};
}

}  // namespace

void sample_initial_grid(Evaluator& evaluator, const Octree& octree, CornerCache& cache,
                         std::uint64_t& evaluations) {
    const std::uint32_t n = std::uint32_t{1} << octree.min_depth;
    const unsigned s = static_cast<unsigned>(octree.max_depth - octree.min_depth);
    const std::size_t side = static_cast<std::size_t>(n) + 1;
    PendingCorners grid;
    grid.samples.reserve(side * side * side);
    grid.points.reserve(side * side * side);
    for (std::uint32_t z = 0; z <= n; ++z) {
        for (std::uint32_t y = 0; y <= n; ++y) {
            for (std::uint32_t x = 0; x <= n; ++x) grid.add(octree, cache, CornerKey{x << s, y << s, z << s});
        }
    }
    evaluate_pending_corners(evaluator, octree, cache, grid, evaluations);
}

void build_uniform_tree(Octree& octree, const CornerCache& cache, const RefinementRule& rule) {
    octree.root = build_uniform_subtree(octree, cache, CellCoord{}, octree.min_depth, rule);
}

}  // namespace voxtrel
