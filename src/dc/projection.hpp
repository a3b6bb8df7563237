#pragma once

#include <vector>

#include "dc/vertices.hpp"
#include "eval/evaluator.hpp"

namespace voxtrel {

// Three Newton-type steps along the field gradient towards the level set,
// each over all vertices in one batch, every vertex kept in its clamp box.
// Positions are updated in place.
void project_vertices(Evaluator& evaluator, std::vector<SolvedVertex>& vertices, double iso_value,
                      double fd_step);

// One step for every vertex in parallel, from the values and gradients at
// the current positions.
void projection_step(std::vector<SolvedVertex>& vertices, const PointSamples& samples, double iso_value);

}  // namespace voxtrel
