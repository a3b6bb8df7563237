#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "eval/evaluator.hpp"
#include "octree/mod.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// A triangle mesh: seen from outside (where the field is not below the iso
// value) every triangle runs counter-clockwise.
struct Mesh {
    std::vector<Vector3> vertices;
    std::vector<std::array<std::uint64_t, 3>> triangles;
};

// Dual Contouring over the surface cells of a finished octree. Evaluates the
// field in a fixed number of batches on the calling thread; the per-item
// stages run on the worker pool and never depend on the thread count.
Mesh dual_contour(Evaluator& evaluator, Octree octree, double angle_threshold_deg);

}  // namespace voxtrel
