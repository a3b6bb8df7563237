#include "octree/initial_grid.hpp"

#include <algorithm>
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

// The tree of one cell down to target_depth over the initial grid. With a
// limited active box the grid holds the cells of target_depth whose parent
// overlaps the box: whole parents, so that whether a parent collapses into
// one leaf (which decides whether its children are refined) is known
// wherever the box reaches. A cell with no sampled cell of target_depth below it is one Empty leaf that
// nothing looks at again (it lies outside the active box); a cell with
// some is never collapsed, as what the unsampled ones hold is not known.
OctreeNode build_uniform_subtree(Octree& octree, const CornerCache& cache, const CellCoord& cell,
                                 std::uint8_t target_depth, const RefinementRule& rule, bool& complete) {
    if (octree.active.limited) {
        const std::uint8_t above = target_depth > 0 ? static_cast<std::uint8_t>(target_depth - 1) : 0;
        const CellCoord reach = cell.depth > above ? ancestor_at(cell, above) : cell;
        if (!octree.active.overlaps(reach, octree.max_depth)) {
            complete = false;
            return {NodeKind::Empty, 0};
        }
    }
    if (cell.depth == target_depth) {
        std::array<std::uint32_t, 8> samples;
        for (int i = 0; i < 8; ++i) {
            samples[i] = cache.find(corner_key(cell, i, octree.max_depth));
            if (samples[i] == CornerCache::npos) throw InternalFailure("corner not in cache");
        }
        return make_leaf(octree, cache, samples, octree.iso_value);
    }
    ChildBlock children;
    bool all_complete = true;
    for (int c = 0; c < 8; ++c) {
        children[c] =
            build_uniform_subtree(octree, cache, child_cell(cell, c), target_depth, rule, all_complete);
    }
    if (!all_complete) complete = false;
    bool all_full = all_complete;
    bool all_empty = all_complete;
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
    // The grid points of the sampled cells (grid_sampled): on each axis a
    // run of whole parents, or everything.
    std::uint32_t first[3] = {0, 0, 0};
    std::uint32_t last[3] = {n, n, n};
    if (octree.active.limited) {
        for (int a = 0; a < 3; ++a) {
            if (octree.active.hi[a] <= octree.active.lo[a]) return;  // nothing is active
            if (octree.min_depth == 0) continue;
            const unsigned parent_shift = s + 1;
            first[a] = (octree.active.lo[a] >> parent_shift) * 2;
            last[a] = std::min(n, ((octree.active.hi[a] - 1) >> parent_shift) * 2 + 2);
        }
    }
    const std::size_t count = static_cast<std::size_t>(last[0] - first[0] + 1) * (last[1] - first[1] + 1) *
                              (last[2] - first[2] + 1);
    PendingCorners grid;
    grid.samples.reserve(count);
    grid.points.reserve(count);
    for (std::uint32_t z = first[2]; z <= last[2]; ++z) {
        for (std::uint32_t y = first[1]; y <= last[1]; ++y) {
            for (std::uint32_t x = first[0]; x <= last[0]; ++x) grid.add(octree, cache, CornerKey{x << s, y << s, z << s});
        }
    }
    evaluate_pending_corners(evaluator, octree, cache, grid, evaluations);
}

void build_uniform_tree(Octree& octree, const CornerCache& cache, const RefinementRule& rule) {
    bool complete = true;
    octree.root = build_uniform_subtree(octree, cache, CellCoord{}, octree.min_depth, rule, complete);
}

}  // namespace voxtrel
