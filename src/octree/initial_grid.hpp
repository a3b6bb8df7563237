#pragma once

// The first stage of construction: the field sampled on the uniform grid of
// min_depth in one batch, and the tree down to min_depth built from it.

#include <cstdint>

#include "eval/evaluator.hpp"
#include "octree/corner_cache.hpp"
#include "octree/refine.hpp"
#include "octree/tree.hpp"

namespace voxtrel {

// Samples every corner of the grid of min_depth into the (empty) cache in one
// batch, x fastest, then y, then z; adds the evaluations to `evaluations`.
void sample_initial_grid(Evaluator& evaluator, const Octree& octree, CornerCache& cache,
                         std::uint64_t& evaluations);

// The tree down to min_depth over the sampled grid; octets of eight Empty
// (or eight Full) children collapse into one leaf, unless the rule's
// Lipschitz bound (if any) cannot rule the level set out of the collapsed
// cell. Sets octree.root.
void build_uniform_tree(Octree& octree, const CornerCache& cache, const RefinementRule& rule);

}  // namespace voxtrel
