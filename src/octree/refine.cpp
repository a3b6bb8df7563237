#include "octree/refine.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "octree/navigation.hpp"
#include "octree/sampling.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

constexpr double kLargestDouble = 1.7976931348623157e308;
constexpr double kTiny = 1e-12;

// The leaves that one level's refinement tests select, in depth-first
// order, with their corner samples.
struct Selection {
    std::vector<SplitCell> cells;
    std::vector<CornerIndices> corners;

    void clear() {
        cells.clear();
        corners.clear();
    }
    void swap(Selection& other) {
        cells.swap(other.cells);
        corners.swap(other.corners);
    }
};

// A Surface leaf's corner gradients are the cache samples of its corners.
bool surface_needs_refinement(const Octree& octree, const CornerCache& cache, const OctreeNode& node,
                              const CornerIndices& samples, double cos_threshold) {
    if (!octree.surface_leaves[node.index].has_gradients) return false;
    std::array<Vector3, 8> gradients;
    for (int i = 0; i < 8; ++i) {
        if (samples[i] == CornerCache::npos) throw InternalFailure("corner not in cache");
        gradients[i] = cache.gradient(samples[i]);
    }
    return surface_leaf_needs_refinement(gradients, cos_threshold);
}

// The economical tests, on the leaf's corner values and on the field's
// gradients where every corner has one, else on the corner values' own.
bool economical_needs_refinement(const Octree& octree, const CornerCache& cache, const RefinementRule& rule,
                                 const OctreeNode& node, const CellCoord& cell, const CornerIndices& samples) {
    if (node.kind == NodeKind::Surface && !rule.adaptive) return true;
    std::array<double, 8> values;
    bool all_gradients = rule.field_gradient_tests;
    for (int i = 0; i < 8; ++i) {
        if (samples[i] == CornerCache::npos) throw InternalFailure("corner not in cache");
        values[i] = cache.value(samples[i]);
        all_gradients = all_gradients && cache.kept_gradient(samples[i]);
    }
    const double edge = cell_edge(octree.cube_size, cell.depth);
    std::array<Vector3, 8> gradients;
    if (all_gradients) {
        for (int i = 0; i < 8; ++i) gradients[i] = cache.gradient(samples[i]);
    } else {
        gradients = corner_value_gradients(values, edge);
    }
    if (node.kind == NodeKind::Surface) return surface_leaf_needs_refinement(gradients, rule.cos_threshold);
    return uniform_leaf_may_hold_surface(values, gradients, edge, octree.iso_value);
}

// The tests with a Lipschitz bound, in either evaluation mode.
bool bounded_needs_refinement(const Octree& octree, const CornerCache& cache, const RefinementRule& rule,
                              const OctreeNode& node, const CellCoord& cell, const CornerIndices& samples) {
    if (node.kind == NodeKind::Surface) {
        if (!rule.adaptive) return true;
        return rule.economical ? economical_needs_refinement(octree, cache, rule, node, cell, samples)
                               : surface_needs_refinement(octree, cache, node, samples, rule.cos_threshold);
    }
    std::array<double, 8> values;
    for (int i = 0; i < 8; ++i) {
        if (samples[i] == CornerCache::npos) throw InternalFailure("corner not in cache");
        values[i] = cache.value(samples[i]);
    }
    return bounds_may_hold_surface(octree, rule, cell, values);
}

// Whether the tests select the leaf; reads the tree and the cache only.
bool selected_for_split(const Octree& octree, const CornerCache& cache, const RefinementRule& rule,
                        const OctreeNode& node, const CellCoord& cell, const CornerIndices& samples) {
    if (rule.lipschitz > 0.0) return bounded_needs_refinement(octree, cache, rule, node, cell, samples);
    return rule.economical ? economical_needs_refinement(octree, cache, rule, node, cell, samples)
           : node.kind == NodeKind::Surface
               ? surface_needs_refinement(octree, cache, node, samples, rule.cos_threshold)
               : uniform_leaf_needs_refinement(octree, cache, cell, samples);
}

void consider(const Octree& octree, const CornerCache& cache, const RefinementRule& rule, const OctreeNode& node,
              const CellCoord& cell, NodeSlot slot, const CornerIndices& samples, Selection& selected) {
    if (selected_for_split(octree, cache, rule, node, cell, samples)) {
        selected.cells.push_back({cell, slot});
        selected.corners.push_back(samples);
    }
}

// The leaves at exactly this depth that the tests select, found by a walk.
void select_at_depth(const Octree& octree, const CornerCache& cache, const RefinementRule& rule, std::uint8_t depth,
                     Selection& selected) {
    walk_tree(octree, [&](const CellCoord& cell, const OctreeNode& node, NodeSlot slot) {
        if (node.kind == NodeKind::Interior) return cell.depth < depth ? kAllChildren : kNoChildren;
        if (cell.depth != depth || !is_active(octree, cell)) return kNoChildren;
        CornerIndices samples;
        for (int i = 0; i < 8; ++i) samples[i] = cache.find(corner_key(cell, i, octree.max_depth));
        consider(octree, cache, rule, node, cell, slot, samples, selected);
        return kNoChildren;
    });
}

// The leaves one level below the cells just split are exactly their
// children (only those cells were split at their depth), and in depth-first
// order: the children of each cell, cell by cell. Their corner samples come
// from the split's lattice points, without lookups.
// The tests run in parallel, a byte of answers per parent; the selected
// children are then listed in order.
void select_children(const Octree& octree, const CornerCache& cache, const RefinementRule& rule,
                     const std::vector<SplitCell>& parents, std::uint32_t first_block, const LeafSplitter& splitter,
                     Selection& selected) {
    const auto samples_of = [&](std::size_t k, int c) {
        CornerIndices samples;
        for (int i = 0; i < 8; ++i) samples[i] = splitter.point(k, child_corner_point(c, i));
        return samples;
    };
    std::vector<std::uint8_t> chosen(parents.size(), 0);
    parallel_for_index(parents.size(), [&](std::size_t k) {
        const auto block = static_cast<std::uint32_t>(first_block + k);
        std::uint8_t bits = 0;
        for (int c = 0; c < 8; ++c) {
            const CellCoord child = child_cell(parents[k].cell, c);
            if (!is_active(octree, child)) continue;
            if (selected_for_split(octree, cache, rule, octree.blocks[block][c], child, samples_of(k, c))) {
                bits = static_cast<std::uint8_t>(bits | (1u << c));
            }
        }
        chosen[k] = bits;
    });
    for (std::size_t k = 0; k < parents.size(); ++k) {
        if (chosen[k] == 0) continue;
        const auto block = static_cast<std::uint32_t>(first_block + k);
        for (int c = 0; c < 8; ++c) {
            if (!((chosen[k] >> c) & 1u)) continue;
            selected.cells.push_back({child_cell(parents[k].cell, c), {block, static_cast<std::uint8_t>(c)}});
            selected.corners.push_back(samples_of(k, c));
        }
    }
}

}  // namespace

bool surface_leaf_needs_refinement(const std::array<Vector3, 8>& gradients, double cos_threshold) {
    double lengths[8];
    Vector3 normals[8];
    int normal_count = 0;
    for (int i = 0; i < 8; ++i) {
        lengths[i] = length(gradients[i]);
        if (lengths[i] > kTiny) normals[normal_count++] = gradients[i] / lengths[i];
    }
    if (normal_count >= 2) {
        // NaN products never win the comparison, so they are ignored.
        double smallest = 1.0;
        for (int i = 0; i < normal_count; ++i) {
            for (int j = i + 1; j < normal_count; ++j) {
                const double d = dot(normals[i], normals[j]);
                if (d < smallest) smallest = d;
            }
        }
        if (cos_threshold > smallest) return true;
    }
    double lo = kLargestDouble;
    double hi = 0.0;
    for (const double len : lengths) {
        if (len < lo) lo = len;
        if (len > hi) hi = len;
    }
    return lo > kTiny && hi > 4.0 * lo;
}

bool uniform_leaf_needs_refinement(const Octree& octree, const CornerCache& cache, const CellCoord& cell,
                                   const std::array<std::uint32_t, 8>& corners) {
    double dmin = kLargestDouble;
    double gmax = 0.0;
    for (const std::uint32_t index : corners) {
        if (index == CornerCache::npos) continue;
        const double distance = std::fabs(cache.value(index) - octree.iso_value);
        if (distance < dmin) dmin = distance;
        if (cache.has_gradient(index)) {
            const double len = length(cache.gradient(index));
            if (len > gmax) gmax = len;
        }
    }
    // The field could reach the iso level inside the cell although no
    // corner changes sign.
    const double edge = cell_edge(octree.cube_size, cell.depth);
    return edge * 1.7320508075688772 * (gmax * 1.5) > dmin;
}

bool uniform_leaf_needs_refinement(const Octree& octree, const CornerCache& cache, const CellCoord& cell) {
    std::array<std::uint32_t, 8> corners;
    for (int i = 0; i < 8; ++i) corners[i] = cache.find(corner_key(cell, i, octree.max_depth));
    return uniform_leaf_needs_refinement(octree, cache, cell, corners);
}

bool RangeMap::may_reach(const Vector3& low, const Vector3& high, double level) const {
    const double lows_at[3] = {low.x, low.y, low.z};
    const double highs_at[3] = {high.x, high.y, high.z};
    const double origins[3] = {origin.x, origin.y, origin.z};
    const double blocks[3] = {block.x, block.y, block.z};
    std::size_t first[3];
    std::size_t last[3];
    bool outside = false;
    for (int a = 0; a < 3; ++a) {
        const double from = std::floor((lows_at[a] - origins[a]) / blocks[a]);
        const double to = std::floor((highs_at[a] - origins[a]) / blocks[a]);
        const auto count = static_cast<double>(dims[a]);
        if (!(from >= 0.0) || !(to < count)) outside = true;
        if (!(to >= 0.0) || !(from < count)) return beyond_low <= level && level <= beyond_high;
        first[a] = static_cast<std::size_t>(std::max(from, 0.0));
        last[a] = static_cast<std::size_t>(std::min(to, count - 1.0));
    }
    if (outside && beyond_low <= level && level <= beyond_high) return true;
    for (std::size_t z = first[2]; z <= last[2]; ++z) {
        for (std::size_t y = first[1]; y <= last[1]; ++y) {
            const std::size_t row = (z * dims[1] + y) * dims[0];
            for (std::size_t x = first[0]; x <= last[0]; ++x) {
                if (lows[row + x] <= level && level <= highs[row + x]) return true;
            }
        }
    }
    return false;
}

bool bounds_may_hold_surface(const Octree& octree, const RefinementRule& rule, const CellCoord& cell,
                             const std::array<double, 8>& values) {
    const double edge = cell_edge(octree.cube_size, cell.depth);
    if (!lipschitz_may_hold_surface(values, edge, octree.iso_value, rule.lipschitz)) return false;
    if (rule.ranges == nullptr) return true;
    const Vector3 low{octree.cube_origin.x + cell.x * edge, octree.cube_origin.y + cell.y * edge,
                      octree.cube_origin.z + cell.z * edge};
    // Widened by a hair, so a box that only touches the cell counts too.
    const double margin = edge * 1e-9;
    return rule.ranges->may_reach({low.x - margin, low.y - margin, low.z - margin},
                                  {low.x + edge + margin, low.y + edge + margin, low.z + edge + margin},
                                  octree.iso_value);
}

namespace {

// Whether the balls of radius reach[i] around the corners of the unit cell
// cover the box [low, low + size] of it: some ball holds the whole box, or,
// `levels` more times, each of its eight halves is covered.
bool balls_cover(const std::array<double, 8>& reach, const double low[3], double size, int levels) {
    for (int i = 0; i < 8; ++i) {
        if (!(reach[i] > 0.0)) continue;
        // The box's farthest point from corner i, coordinate by coordinate.
        double far = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double corner = (i >> a) & 1 ? 1.0 : 0.0;
            const double d = std::max(std::fabs(low[a] - corner), std::fabs(low[a] + size - corner));
            far += d * d;
        }
        if (far <= reach[i] * reach[i]) return true;
    }
    if (levels == 0) return false;
    const double half = size * 0.5;
    for (int c = 0; c < 8; ++c) {
        const double sub[3] = {low[0] + ((c & 1) ? half : 0.0), low[1] + ((c & 2) ? half : 0.0),
                               low[2] + ((c & 4) ? half : 0.0)};
        if (!balls_cover(reach, sub, half, levels - 1)) return false;
    }
    return true;
}

}  // namespace

bool lipschitz_may_hold_surface(const std::array<double, 8>& values, double edge, double iso_value,
                                double lipschitz) {
    // A point x of the cell can lie on the level set only if it is at least
    // r_i = |f_i - iso| / L from every corner i: the cell is ruled out when
    // the balls of those radii around the corners cover it. Measured in cell
    // edges, and shrunk by a hair for rounding, they are tried on the whole
    // cell, then on its eighths, down three levels.
    std::array<double, 8> reach;
    int finite = 0;
    for (int i = 0; i < 8; ++i) {
        reach[i] = 0.0;
        if (!std::isfinite(values[i])) continue;
        ++finite;
        reach[i] = std::fabs(values[i] - iso_value) / lipschitz / edge * (1.0 - 1e-9);
    }
    if (finite == 0) return false;
    const double origin[3] = {0.0, 0.0, 0.0};
    return !balls_cover(reach, origin, 1.0, 3);
}

std::array<Vector3, 8> corner_value_gradients(const std::array<double, 8>& values, double edge) {
    std::array<Vector3, 8> gradients;
    for (int i = 0; i < 8; ++i) {
        // Along each axis, the difference over the cell edge through corner i.
        const int x0 = i & ~1, y0 = i & ~2, z0 = i & ~4;
        gradients[i] = {(values[x0 | 1] - values[x0]) / edge, (values[y0 | 2] - values[y0]) / edge,
                        (values[z0 | 4] - values[z0]) / edge};
    }
    return gradients;
}

bool uniform_leaf_may_hold_surface(const std::array<double, 8>& values, const std::array<Vector3, 8>& gradients,
                                   double edge, double iso_value) {
    // A corner without a finite value or gradient gives no bounds: a region
    // where the field is undefined is not refined.
    for (int i = 0; i < 8; ++i) {
        const Vector3& g = gradients[i];
        if (!std::isfinite(values[i]) || !std::isfinite(g.x) || !std::isfinite(g.y) || !std::isfinite(g.z)) {
            return false;
        }
    }
    // Curvature: the largest change of a gradient along an edge, per unit of
    // length.
    double curvature = 0.0;
    for (int i = 0; i < 8; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const int j = i | (1 << axis);
            if (j == i) continue;
            const Vector3 d = gradients[j] - gradients[i];
            curvature = std::max(curvature, length(d) / edge);
        }
    }
    // |f(x) - model_i(x)| <= H |x - c_i|^2 / 2 <= H * 3 edge^2 / 2, with H
    // taken as twice the curvature seen.
    const double slack = 3.0 * curvature * edge * edge;
    double low = -kLargestDouble;
    double high = kLargestDouble;
    for (int i = 0; i < 8; ++i) {
        const Vector3& g = gradients[i];
        const double g_axis[3] = {g.x, g.y, g.z};
        double reach_low = 0.0;
        double reach_high = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            // From corner i the cell spans [0, edge] or [-edge, 0] on the axis.
            const double span = (i >> axis) & 1 ? -edge : edge;
            const double change = g_axis[axis] * span;
            reach_low += std::min(change, 0.0);
            reach_high += std::max(change, 0.0);
        }
        low = std::max(low, values[i] + reach_low - slack);
        high = std::min(high, values[i] + reach_high + slack);
    }
    return low < iso_value && iso_value < high;
}

namespace {

// A ball of the unit cell: centre and radius.
struct Ball {
    double at[3];
    double reach;
};

// balls_cover for balls anywhere in the cell. Only the balls that reach
// into the box go down to its eighths: the others cannot cover any part of
// it, and a box that none reaches into is not covered.
bool placed_balls_cover(const Ball* balls, int count, const double low[3], double size, int levels) {
    Ball near[27];
    int reaching = 0;
    for (int i = 0; i < count; ++i) {
        if (!(balls[i].reach > 0.0)) continue;
        double far = 0.0;
        double close = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double to_low = low[a] - balls[i].at[a];
            const double to_high = low[a] + size - balls[i].at[a];
            const double d = std::max(std::fabs(to_low), std::fabs(to_high));
            far += d * d;
            const double inside = to_low > 0.0 ? to_low : (to_high < 0.0 ? -to_high : 0.0);
            close += inside * inside;
        }
        const double r2 = balls[i].reach * balls[i].reach;
        if (far <= r2) return true;
        if (close < r2) near[reaching++] = balls[i];
    }
    if (levels == 0 || reaching == 0) return false;
    const double half = size * 0.5;
    for (int c = 0; c < 8; ++c) {
        const double sub[3] = {low[0] + ((c & 1) ? half : 0.0), low[1] + ((c & 2) ? half : 0.0),
                               low[2] + ((c & 4) ? half : 0.0)};
        if (!placed_balls_cover(near, reaching, sub, half, levels - 1)) return false;
    }
    return true;
}

// Economical refinement under a Lipschitz bound: the Empty and Full cells
// of the selection, which the bound could not rule out from their corners,
// are sampled at the points their split would add before it, in rounds of
// one batch: their centres, then the centres of their faces, then the
// midpoints of their edges (`rounds` of these). After each round, a cell
// that all its values so far rule out under the bound (the balls of
// lipschitz_may_hold_surface around them cover the cell) leaves the
// selection. Every point sampled is a corner of the cell's children, so
// the split of a cell that stays evaluates it no more; a cell that leaves
// spares the rest of its split.
void probe_split_points(Evaluator& evaluator, Octree& octree, CornerCache& cache, const RefinementRule& rule,
                        Selection& selected, std::uint64_t& evaluations, int rounds) {
    std::vector<std::uint8_t> drop;
    for (int round = 0; round < rounds; ++round) {
        const std::size_t n = selected.cells.size();
        // The split points of this round: those with 3 - round coordinates
        // in the middle of the cell.
        const auto in_round = [](int p, int r) { return (p % 3 == 1) + ((p / 3) % 3 == 1) + (p / 9 == 1) == 3 - r; };
        PendingCorners pending;
        std::vector<std::uint8_t> probed(n, 0);
        for (std::size_t k = 0; k < n; ++k) {
            if (!is_uniform_leaf(node_at(octree, selected.cells[k].slot))) continue;
            probed[k] = 1;
            const CellCoord& cell = selected.cells[k].cell;
            const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
            const std::uint32_t h = half_edge(cell, octree.max_depth);
            for (int p = 0; p < 27; ++p) {
                if (in_round(p, round)) pending.add(octree, cache, split_point_key(k0, h, p));
            }
        }
        if (pending.samples.empty()) return;
        evaluate_pending_corners(evaluator, octree, cache, pending, evaluations);
        drop.assign(n, 0);
        parallel_for_index(n, [&](std::size_t k) {
            if (probed[k] == 0) return;
            const CellCoord& cell = selected.cells[k].cell;
            const double edge = cell_edge(octree.cube_size, cell.depth);
            const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
            const std::uint32_t h = half_edge(cell, octree.max_depth);
            Ball balls[27];
            int count = 0;
            for (int p = 0; p < 27; ++p) {
                bool known = false;
                for (int r = -1; r <= round && !known; ++r) known = in_round(p, r < 0 ? 3 : r);
                if (!known) continue;
                const std::uint32_t sample = cache.find_concurrent(split_point_key(k0, h, p));
                if (sample == CornerCache::npos) throw InternalFailure("split point not in cache");
                const double value = cache.value(sample);
                // A value that is not finite bounds nothing: the cell stays.
                if (!std::isfinite(value)) return;
                Ball& ball = balls[count++];
                ball.at[0] = 0.5 * (p % 3);
                ball.at[1] = 0.5 * ((p / 3) % 3);
                ball.at[2] = 0.5 * (p / 9);
                ball.reach = std::fabs(value - octree.iso_value) / rule.lipschitz / edge * (1.0 - 1e-9);
            }
            const double origin[3] = {0.0, 0.0, 0.0};
            if (placed_balls_cover(balls, count, origin, 1.0, 3)) drop[k] = 1;
        });
        std::size_t kept = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (drop[k] != 0) continue;
            selected.cells[kept] = selected.cells[k];
            selected.corners[kept] = selected.corners[k];
            ++kept;
        }
        selected.cells.resize(kept);
        selected.corners.resize(kept);
    }
}

// Centres and face centres: the edges' midpoints, a third round, rule out
// few more cells (the clipped gyroid at max_depth 8: 1.83M octree points
// after the centres, 1.81M after the faces, 1.81M after the edges).
constexpr int kProbeRounds = 2;

}  // namespace

LevelSplits refine_levels(Evaluator& evaluator, Octree& octree, CornerCache& cache, const RefinementRule& rule,
                          LeafSplitter& splitter, std::uint64_t& evaluations) {
    Selection selected;
    Selection next;
    select_at_depth(octree, cache, rule, octree.min_depth, selected);
    const bool probe = rule.economical && rule.lipschitz > 0.0;
    for (std::uint8_t level = octree.min_depth; level < octree.max_depth && !selected.cells.empty(); ++level) {
        if (probe) {
            probe_split_points(evaluator, octree, cache, rule, selected, evaluations, kProbeRounds);
            if (selected.cells.empty()) break;
        }
        const auto first_block = static_cast<std::uint32_t>(octree.blocks.size());
        splitter.split(evaluator, octree, cache, selected.cells, &selected.corners, evaluations);
        if (level + 1 == octree.max_depth) return {std::move(selected.cells), first_block};
        next.clear();
        select_children(octree, cache, rule, selected.cells, first_block, splitter, next);
        selected.swap(next);
    }
    return {};
}

}  // namespace voxtrel
