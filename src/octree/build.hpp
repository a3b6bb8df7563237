#pragma once

#include <array>
#include <cstdint>

#include "eval/evaluator.hpp"
#include "octree/mod.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

struct BuildResult {
    Octree octree;
    std::uint64_t evaluations = 0;
};

// Lattice coordinates are 32-bit: 2^max_depth must fit.
inline constexpr std::uint8_t kMaxDepth = 31;

// What one point of the initial grid costs while it is evaluated and cached,
// counted generously: its key and point, the field's input and output arrays
// and their copies, the finite-difference stencil (six points, six values)
// when the field gives no gradients, and the cache entry at its load factor.
inline constexpr double kInitialGridBytesPerPoint = 1024.0;

// Used when the physical memory cannot be read.
inline constexpr double kFallbackMemoryBytes = 8e9;

// The machine's physical memory in bytes.
double physical_memory_bytes();

// Refuses, before the field is called: max_depth above 31 and min_depth above
// max_depth (ValueError), a box inverted on all three axes (ValueError), and
// an initial grid whose estimated working memory exceeds memory_bytes
// (MemoryLimit).
void check_build_arguments(const BoundingBox& box, std::uint8_t min_depth, std::uint8_t max_depth,
                           double memory_bytes);

// The cosine of an angle given in degrees, as the refinement test uses it.
double cos_threshold_of(double angle_deg);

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

// Samples the field on the corner lattice in batches and builds the octree:
// uniform to min_depth, refined level by level towards max_depth, then either
// balanced (balance true) or brought to max_depth along the surface band.
// Arguments are checked first (check_build_arguments).
BuildResult build_octree(Evaluator& evaluator, const BoundingBox& box, std::uint8_t min_depth,
                         std::uint8_t max_depth, double iso_value, double angle_threshold_deg,
                         bool balance);

}  // namespace voxtrel
