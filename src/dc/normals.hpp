#pragma once

#include "support/buffers.hpp"
#include "eval/evaluator.hpp"

namespace voxtrel {

// Unit field gradients at the given vertices: one batch, plus one
// finite-difference batch (six points a vertex) when the field returns no
// gradients. A vanishing or non-finite gradient gives (0, 0, 0).
VertexList vertex_normals(Evaluator& evaluator, const VertexList& vertices, double fd_step);

}  // namespace voxtrel
