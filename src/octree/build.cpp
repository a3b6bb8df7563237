// Placeholder until construction lands.
#include "octree/build.hpp"
#include "support/errors.hpp"

namespace voxtrel {

BuildResult build_octree(Evaluator&, const BoundingBox&, std::uint8_t, std::uint8_t, double, double,
                         bool) {
    throw InternalFailure("build_octree is not implemented yet");
}

OctreeStats collect_stats(const Octree&) { throw InternalFailure("collect_stats is not implemented yet"); }

}  // namespace voxtrel
