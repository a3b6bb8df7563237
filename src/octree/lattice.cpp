#include "octree/lattice.hpp"

#include <cmath>

namespace voxtrel {

Cube cube_of(const BoundingBox& box) {
    const double extents[3] = {box.bbox_max.x - box.bbox_min.x, box.bbox_max.y - box.bbox_min.y,
                               box.bbox_max.z - box.bbox_min.z};
    // NaN loses against any number; it survives only when every extent is NaN.
    double size = extents[0];
    for (int a = 1; a < 3; ++a) {
        if (std::isnan(size) || extents[a] > size) size = extents[a];
    }
    Cube cube;
    cube.size = size;
    cube.origin = {(box.bbox_min.x + box.bbox_max.x) * 0.5 - size * 0.5,
                   (box.bbox_min.y + box.bbox_max.y) * 0.5 - size * 0.5,
                   (box.bbox_min.z + box.bbox_max.z) * 0.5 - size * 0.5};
    return cube;
}

}  // namespace voxtrel
