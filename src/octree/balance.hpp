#pragma once

// Balancing, the last stage of an adaptive construction: face balancing
// between neighbouring leaves, then refinement of the coarse cells around
// sign-changing edges of Surface leaves. Each pass splits what it marked
// after one field batch for all the corners the splits need.

#include <cstdint>

#include "eval/evaluator.hpp"
#include "octree/corner_cache.hpp"
#include "octree/tree.hpp"

namespace voxtrel {

// Face balancing: passes over all leaves until one marks nothing. Splits a
// leaf more than one level coarser than a face neighbour, an Empty or Full
// leaf coarser than a Surface neighbour, and a Surface leaf (above max_depth)
// whose same-depth neighbour is subdivided with surface below. Returns the
// evaluations spent.
std::uint64_t balance_faces(Evaluator& evaluator, Octree& octree, CornerCache& cache);

// Crossing-edge refinement: passes over the Surface leaves until one marks
// nothing. Every coarser leaf covering a same-depth cell around a
// sign-changing edge of a Surface leaf is subdivided down to that leaf's
// depth. Returns the evaluations spent.
std::uint64_t refine_crossing_edges(Evaluator& evaluator, Octree& octree, CornerCache& cache);

// Face balancing passes, then crossing-edge refinement passes, each until a
// pass marks nothing; one field batch per pass. Returns the evaluations spent.
std::uint64_t balance_octree(Evaluator& evaluator, Octree& octree, CornerCache& cache);

}  // namespace voxtrel
