#pragma once

// Level refinement: from min_depth towards max_depth, one level at a time,
// the leaves of the level that the refinement tests select are split in one
// batch, and only their children are tested at the next level.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/evaluator.hpp"
#include "octree/corner_cache.hpp"
#include "octree/lattice.hpp"
#include "octree/split.hpp"
#include "octree/tree.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// Refinement test of a Surface leaf with corner gradients (corner order): its
// corner normals spread wider than the angle whose cosine is given, or its
// gradient lengths differ more than four-fold.
bool surface_leaf_needs_refinement(const std::array<Vector3, 8>& gradients, double cos_threshold);

// Refinement test of an Empty or Full leaf: the iso level is closer to a
// cached corner than the steepest corner gradient could climb across the cell.
bool uniform_leaf_needs_refinement(const Octree& octree, const CornerCache& cache, const CellCoord& cell);

// The same with the cell's corner samples given by cache index (corner
// order); npos entries are skipped like uncached corners.
bool uniform_leaf_needs_refinement(const Octree& octree, const CornerCache& cache, const CellCoord& cell,
                                   const std::array<std::uint32_t, 8>& corners);

// Economical test of an Empty or Full leaf: whether the level set can pass
// through the cell at all. Each corner's first-order model (its value and
// gradient) bounds the field over the cell up to a curvature term, taken
// from how much the corner gradients differ along the cell's edges (twice
// that, for safety); the leaf is refined when the iso value lies inside
// every corner's bounds. A plane or a gently curved surface that passes
// beside the cell does not refine it; a corner without a finite value or
// gradient refines nothing.
bool uniform_leaf_may_hold_surface(const std::array<double, 8>& values, const std::array<Vector3, 8>& gradients,
                                   double edge, double iso_value);

// Whether the level set may pass through a cell of edge `edge` with these
// corner values, for a field whose values change by at most `lipschitz` per
// unit of length: it cannot when some corner's distance to the level,
// divided by the bound, reaches past the cell's farthest point from it (the
// opposite corner, edge * sqrt(3) away). Corners without a finite value are
// skipped; a cell with none is not refined (the field is undefined there).
bool lipschitz_may_hold_surface(const std::array<double, 8>& values, double edge, double iso_value,
                                double lipschitz);

// The gradients of the trilinear interpolant of a cell's corner values at
// its corners: what the economical tests use where the field gives none.
std::array<Vector3, 8> corner_value_gradients(const std::array<double, 8>& values, double edge);

// Bounds of the field's values by region: a brick of boxes of size `block`
// from `origin`, `dims` of them along each axis (x fastest in `lows` and
// `highs`), the field's values over each lying within [low, high]; outside
// the brick they lie within [beyond_low, beyond_high].
struct RangeMap {
    Vector3 origin;
    Vector3 block;
    std::array<std::size_t, 3> dims{0, 0, 0};
    std::vector<double> lows;
    std::vector<double> highs;
    double beyond_low = 0.0;
    double beyond_high = 0.0;

    // Whether the values over the boxes that [low, high] meets (and beyond,
    // when it reaches outside the brick) may include `level`.
    bool may_reach(const Vector3& low, const Vector3& high, double level) const;
};

// Which leaves a level refines.
struct RefinementRule {
    double cos_threshold = 1.0;
    // Economical tests (see Evaluation): a Surface leaf is always refined
    // unless the tree is adaptive, where it takes the angle and ratio tests
    // on its corner gradients (or on corner_value_gradients); an Empty or
    // Full leaf takes uniform_leaf_may_hold_surface.
    bool economical = false;
    bool adaptive = false;
    // A Lipschitz bound of the field (0: none). With one, an Empty or Full
    // leaf is refined exactly when its corner values cannot rule the level
    // set out of the cell (lipschitz_may_hold_surface), and a Surface leaf
    // of a tree that is not adaptive is always refined, in both evaluation
    // modes, so that no cell the level set passes through stays coarse.
    double lipschitz = 0.0;
    // Value ranges by region, where the field has them (a sampled volume):
    // an Empty or Full leaf whose region's values cannot reach the level is
    // not refined either.
    const RangeMap* ranges = nullptr;
    // Whether the economical tests read the field's gradients where the
    // cache kept them. A tree that is not adaptive keeps them only for the
    // extraction, and its tests read the corner values' own.
    bool field_gradient_tests = true;
};

// Whether the rule's bounds (Lipschitz, and value ranges where given) leave
// room for the level set in the cell with these corner values.
bool bounds_may_hold_surface(const Octree& octree, const RefinementRule& rule, const CellCoord& cell,
                             const std::array<double, 8>& values);

// The cells that the last level split, in depth-first order, and the index
// of the first of their child blocks (one block per cell, in that order).
struct LevelSplits {
    std::vector<SplitCell> cells;
    std::uint32_t first_block = 0;
};

// Refines the tree built over the initial grid level by level, from
// min_depth until max_depth or until no leaf is selected: each level's
// selected leaves are split in one batch by the splitter. Adds the
// evaluations to `evaluations`. Returns the splits of the level that
// reached max_depth (none when no level did).
LevelSplits refine_levels(Evaluator& evaluator, Octree& octree, CornerCache& cache, const RefinementRule& rule,
                          LeafSplitter& splitter, std::uint64_t& evaluations);

}  // namespace voxtrel
