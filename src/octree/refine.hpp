#pragma once

// Level refinement: from min_depth towards max_depth, one level at a time,
// the leaves of the level that the refinement tests select are split in one
// batch, and only their children are tested at the next level.

#include <array>
#include <cstdint>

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

// Refines the tree built over the initial grid level by level, from
// min_depth until max_depth or until no leaf is selected: each level's
// selected leaves are split in one batch by the splitter. Adds the
// evaluations to `evaluations`.
void refine_levels(Evaluator& evaluator, Octree& octree, CornerCache& cache, double cos_threshold,
                   LeafSplitter& splitter, std::uint64_t& evaluations);

}  // namespace voxtrel
