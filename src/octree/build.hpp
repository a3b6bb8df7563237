#pragma once

#include <cstdint>

#include "eval/evaluator.hpp"
#include "octree/mod.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

struct BuildResult {
    Octree octree;
    std::uint64_t evaluations = 0;
};

// Samples the field on the corner lattice in batches and builds the octree:
// uniform to min_depth, refined level by level towards max_depth, then either
// balanced (balance true) or brought to max_depth along the surface band.
// Refuses arguments that would make the lattice arithmetic undefined, or an
// initial grid that cannot be held, with ValueError / std::bad_alloc before
// the field is called.
BuildResult build_octree(Evaluator& evaluator, const BoundingBox& box, std::uint8_t min_depth,
                         std::uint8_t max_depth, double iso_value, double angle_threshold_deg,
                         bool balance);

}  // namespace voxtrel
