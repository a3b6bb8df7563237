// Placeholder until dual contouring lands.
#include "dc/extract.hpp"
#include "support/errors.hpp"

namespace voxtrel {

Mesh dual_contour(Evaluator&, Octree, double) {
    throw InternalFailure("dual_contour is not implemented yet");
}

}  // namespace voxtrel
