#pragma once

namespace voxtrel {

// A point, gradient or normal in world coordinates.
struct Vector3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct BoundingBox {
    Vector3 bbox_min;
    Vector3 bbox_max;
};

}  // namespace voxtrel
