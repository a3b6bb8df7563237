#include "octree/split.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "support/memory.hpp"

#include "octree/navigation.hpp"
#include "octree/sampling.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// Claims the new points of one split, NewSplitPoints[I] for each I, and
// writes their sample indices into the split's 27 (`points`); returns
// which were new (bit I).
template <std::size_t... I>
std::uint32_t claim_split_points(CornerCache& cache, CornerCache::SplitBox& box, std::uint32_t* points,
                                 std::uint32_t& next, std::index_sequence<I...>) {
    std::uint32_t owned = 0;
    (
        [&] {
            constexpr int p = NewSplitPoints[I];
            const auto [index, inserted] = cache.try_emplace_split<p>(box, next);
            if (inserted) owned |= 1u << I;
            points[p] = index;
        }(),
        ...);
    return owned;
}

}  // namespace

// Appends a Surface leaf's data (when the mask is mixed) and returns the node.
OctreeNode leaf_of_mask(Octree& octree, std::uint8_t mask, const std::array<double, 8>& values,
                        bool has_gradients) {
    if (mask == 0) return {NodeKind::Empty, 0};
    if (mask == 255) return {NodeKind::Full, 0};
    const auto index = static_cast<std::uint32_t>(octree.surface_leaves.size());
    octree.surface_leaves.push_back(SurfaceLeaf{values, has_gradients, mask});
    return {NodeKind::Surface, index};
}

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
    if (mask == 0 || mask == 255) return leaf_of_mask(octree, mask, values, false);
    bool has_gradients = true;
    for (int i = 0; i < 8; ++i) has_gradients = has_gradients && cache.has_gradient(samples[i]);
    return leaf_of_mask(octree, mask, values, has_gradients);
}

ChildBlock make_children(Octree& octree, const CornerCache& cache, const CellCoord& cell,
                         const char* missing_message) {
    // The children share corners: look each of the 27 lattice points up once.
    const std::uint32_t h = half_edge(cell, octree.max_depth);
    const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
    std::array<std::uint32_t, 27> points{};
    for (int p = 0; p < 27; ++p) {
        points[p] = cache.find(split_point_key(k0, h, p));
        if (points[p] == CornerCache::npos) throw InternalFailure(missing_message);
    }
    ChildBlock children;
    for (int c = 0; c < 8; ++c) {
        std::array<std::uint32_t, 8> samples;
        for (int i = 0; i < 8; ++i) samples[i] = points[child_corner_point(c, i)];
        children[c] = make_leaf(octree, cache, samples, octree.iso_value);
    }
    return children;
}

void subdivide_leaf(Octree& octree, const CornerCache& cache, const CellCoord& cell) {
    const ChildBlock children = make_children(octree, cache, cell, "corner not in cache during subdivision");
    const auto index = static_cast<std::uint32_t>(octree.blocks.size());
    octree.blocks.push_back(children);
    const FoundNode found = find_node(octree, cell);
    node_at(octree, found.slot) = {NodeKind::Interior, index};
}

void split_leaf(Octree& octree, const CornerCache& cache, const CellCoord& cell) {
    const std::size_t surface_before = octree.surface_leaves.size();
    const ChildBlock children =
        make_children(octree, cache, cell, "corner not in cache during balance subdivision");
    const FoundNode found = find_node(octree, cell);
    if (found.node.kind == NodeKind::Interior) {
        // Already split: drop the children and the Surface data they added.
        octree.surface_leaves.resize(surface_before);
        return;
    }
    const auto index = static_cast<std::uint32_t>(octree.blocks.size());
    octree.blocks.push_back(children);
    node_at(octree, found.slot) = {NodeKind::Interior, index};
}

void LeafSplitter::split(Evaluator& evaluator, Octree& octree, CornerCache& cache,
                         const std::vector<SplitCell>& cells, const std::vector<CornerIndices>* corners,
                         std::uint64_t& evaluations) {
    if (cells.empty()) return;
    // Checked before anything is claimed or evaluated; the cells of one
    // batch may differ in depth (the band), the first names them.
    last_split_depth_ = cells.front().cell.depth;
    if (forecast_) forecast_->before_split(cells.front().cell.depth, cells.size());
    require_memory("splitting " + grouped(cells.size()) + " cells at depth " +
                       std::to_string(cells.front().cell.depth),
                   split_bytes(cells.size(), evaluator.batch_limit()));
    std::vector<std::uint32_t>& points = points_;
    points.resize(27 * cells.size());
    new_points_.clear();
    const std::size_t first_new = cache.size();
    const double step = lattice_step(octree);
    // The cells' own corners: the leaves were made from these samples.
    // Looked up in parallel when not given (nothing is added meanwhile).
    parallel_for_index(cells.size(), [&](std::size_t k) {
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t index = corners != nullptr
                                            ? (*corners)[k][i]
                                            : cache.find_concurrent(corner_key(cells[k].cell, i, octree.max_depth));
            if (index == CornerCache::npos) throw InternalFailure("corner not in cache during subdivision");
            points[27 * k + child_corner_point(i, i)] = index;
        }
    });
    // The loop below only claims: a new point takes the next index and its
    // cell notes it; the samples, and the points in index order, are made
    // in parallel before the batch goes to the field.
    auto next = static_cast<std::uint32_t>(first_new);
    auto pending_first = next;
    std::size_t pending_cell = 0;  // the first split whose new points are not written yet
    owned_.resize(cells.size());
    const auto evaluate_pending = [&](std::size_t end_cell) {
        cache.add_blank_samples(next);
        new_points_.clear();
        new_points_.resize(next - pending_first);
        parallel_for_index(end_cell - pending_cell, [&](std::size_t j) {
            const std::size_t k = pending_cell + j;
            const std::uint32_t owned = owned_[k];
            if (owned == 0) return;
            const CellCoord& cell = cells[k].cell;
            const std::uint32_t h = half_edge(cell, octree.max_depth);
            const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
            for (std::size_t i = 0; i < NewSplitPoints.size(); ++i) {
                if (!((owned >> i) & 1u)) continue;
                const std::uint8_t p = NewSplitPoints[i];
                new_points_[points[27 * k + p] - pending_first] =
                    key_world_point(octree.cube_origin, step, split_point_key(k0, h, p));
            }
        });
        evaluate_into_cache(evaluator, cache, new_points_, pending_first, 0.01 * step, evaluations);
        pending_first = next;
        pending_cell = end_cell;
    };
    // Where the batches are ours to cut, the new points go to the field
    // whenever the next cell could take them over the limit, so the points
    // waiting and the field's results stay within one limit's worth.
    const std::size_t limit = evaluator.batch_limit();
    for (std::size_t k = 0; k < cells.size(); ++k) {
        if (limit != 0 && (next - pending_first) + NewSplitPoints.size() > limit) evaluate_pending(k);
        const CellCoord& cell = cells[k].cell;
        const std::uint32_t h = half_edge(cell, octree.max_depth);
        const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
        CornerCache::SplitBox box = CornerCache::split_box(k0, h);
        owned_[k] = claim_split_points(cache, box, &points[27 * k], next,
                                       std::make_index_sequence<NewSplitPoints.size()>{});
    }
    // New samples were added in batch order, at the end of the cache.
    evaluate_pending(cells.size());
    // The children of every split, in parallel: a first pass counts each
    // split's Surface children, so that every split knows where its
    // leaves go in the side table; a second writes the split's block,
    // its leaves and the node that turns Interior.
    const std::size_t n = cells.size();
    surface_counts_.resize(n + 1);
    masks_.resize(n);
    const double iso_value = octree.iso_value;
    parallel_for_index(n, [&](std::size_t k) {
        masks_[k] = child_masks(cache, iso_value, k);
        int count = 0;
        for (int c = 0; c < 8; ++c) count += masks_[k].mask[c] != 0 && masks_[k].mask[c] != 255;
        surface_counts_[k + 1] = static_cast<std::uint32_t>(count);
    });
    surface_counts_[0] = static_cast<std::uint32_t>(octree.surface_leaves.size());
    for (std::size_t k = 0; k < n; ++k) surface_counts_[k + 1] += surface_counts_[k];
    const auto first_block = static_cast<std::uint32_t>(octree.blocks.size());
    octree.blocks.extend_unwritten(first_block + n);
    octree.surface_leaves.extend_unwritten(surface_counts_[n]);
    parallel_for_index(n, [&](std::size_t k) {
        const ChildMasks& m = masks_[k];
        std::uint32_t next_surface = surface_counts_[k];
        ChildBlock& children = octree.blocks[first_block + k];
        for (int c = 0; c < 8; ++c) {
            if (m.mask[c] == 0) {
                children[c] = {NodeKind::Empty, 0};
            } else if (m.mask[c] == 255) {
                children[c] = {NodeKind::Full, 0};
            } else {
                SurfaceLeaf& leaf = octree.surface_leaves[next_surface];
                for (int i = 0; i < 8; ++i) leaf.corner_values[i] = cache.value(points[27 * k + child_corner_point(c, i)]);
                leaf.has_gradients = (m.gradients >> c) & 1u;
                leaf.sign_mask = m.mask[c];
                children[c] = {NodeKind::Surface, next_surface++};
            }
        }
        node_at(octree, cells[k].slot) = {NodeKind::Interior, static_cast<std::uint32_t>(first_block + k)};
    });
}

LeafSplitter::ChildMasks LeafSplitter::child_masks(const CornerCache& cache, double iso_value, std::size_t k) const {
    ChildMasks m;
    bool inside[27];
    bool gradient[27];
    for (int p = 0; p < 27; ++p) {
        const std::uint32_t index = points_[27 * k + p];
        inside[p] = is_inside(cache.value(index), iso_value);
        gradient[p] = cache.has_gradient(index);
    }
    m.gradients = 0;
    for (int c = 0; c < 8; ++c) {
        std::uint8_t mask = 0;
        bool has_gradients = true;
        for (int i = 0; i < 8; ++i) {
            const int p = child_corner_point(c, i);
            if (inside[p]) mask = static_cast<std::uint8_t>(mask | (1u << i));
            has_gradients = has_gradients && gradient[p];
        }
        m.mask[c] = mask;
        if (has_gradients) m.gradients = static_cast<std::uint8_t>(m.gradients | (1u << c));
    }
    return m;
}

}  // namespace voxtrel
