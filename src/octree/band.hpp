#pragma once

// The surface band, the last stage of a construction that is not adaptive:
// every Surface leaf brought to max_depth, with the Empty or Full leaves
// coarser than a finest Surface leaf across a face split as well.

#include <cstdint>

#include "eval/evaluator.hpp"
#include "octree/corner_cache.hpp"
#include "octree/refine.hpp"
#include "octree/split.hpp"
#include "octree/tree.hpp"

namespace voxtrel {

// Splits band leaves in batches with the splitter until none is left to
// split; adds the evaluations to `evaluations`. Economical: a neighbour is
// split only across a face whose corners lie on both sides of the level set
// (a sign-changing edge of that face needs the cells around it at
// max_depth for its quad); the cells around the face's edges beyond the
// neighbour follow from the neighbour's own faces.
//
// `surface_parents`, when given, are splits whose Surface children are all
// the Surface leaves of the tree (the last level of a refinement that
// splits every Surface leaf): the band starts from those children instead
// of a walk over every leaf.
void refine_surface_band(Evaluator& evaluator, Octree& octree, CornerCache& cache, LeafSplitter& splitter,
                         std::uint64_t& evaluations, bool economical = false,
                         const LevelSplits* surface_parents = nullptr);

}  // namespace voxtrel
