#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dc/buffers.hpp"
#include "dc/faces.hpp"
#include "eval/evaluator.hpp"
#include "octree/mod.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// A triangle mesh: seen from outside (where the field is not below the iso
// value) every triangle runs counter-clockwise.
// Both lists are filled by the workers of the parallel stages, so they are
// allocated without being cleared first.
struct Mesh {
    VertexList vertices;
    TriangleList triangles;
};

// Dual Contouring over the surface cells of a finished octree. Evaluates the
// field in a fixed number of batches on the calling thread; the per-item
// stages run on the worker pool and never depend on the thread count.
Mesh dual_contour(Evaluator& evaluator, Octree octree, double angle_threshold_deg);

}  // namespace voxtrel
