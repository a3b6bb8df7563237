#include "octree/lattice.hpp"

#include <algorithm>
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

Cube box_lattice(const BoundingBox& box, std::uint8_t max_depth, ActiveBox& brick) {
    const Cube centred = cube_of(box);
    brick = ActiveBox{};
    const double extents[3] = {box.bbox_max.x - box.bbox_min.x, box.bbox_max.y - box.bbox_min.y,
                               box.bbox_max.z - box.bbox_min.z};
    if (extents[0] == extents[1] && extents[1] == extents[2]) return centred;
    // An inverted, empty or unbounded axis keeps the cube around the box.
    for (const double extent : extents) {
        if (!(extent > 0.0) || !std::isfinite(extent)) return centred;
    }
    const double cells = std::ldexp(1.0, max_depth);
    Cube cube;
    cube.size = centred.size;
    cube.origin = box.bbox_min;
    brick.limited = true;
    for (int a = 0; a < 3; ++a) {
        // extent / (size / 2^max_depth), scaled by a power of two first so
        // that the longest axis comes out whole.
        const double n = std::ceil(extents[a] * cells / centred.size);
        brick.hi[a] = static_cast<std::uint32_t>(std::clamp(n, 1.0, cells));
    }
    return cube;
}

}  // namespace voxtrel
