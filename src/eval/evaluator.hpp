#pragma once

#include <cstdint>
#include <vector>

#include "support/vector3.hpp"

namespace voxtrel {

// What one batch of the field returned, copied out of the Python objects.
// The counts are whatever the field returned; evaluate_points checks them.
struct BatchResult {
    std::vector<double> values;
    std::vector<Vector3> gradients;
    bool has_gradients = false;
};

// The field as the native core sees it: points in, values and optional
// gradients out. The Python bridge is the only real implementation; tests of
// the core supply their own. Throws FieldError when the field fails.
class Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual BatchResult evaluate_batch(const std::vector<Vector3>& points) = 0;
};

// One batch whose results the caller will index by point: raises ValueError
// when the field returned fewer values, or fewer gradient rows, than points.
BatchResult evaluate_points(Evaluator& evaluator, const std::vector<Vector3>& points);

// Central differences for every point, all 6N stencil points in one batch.
std::vector<Vector3> estimate_gradients(Evaluator& evaluator, const std::vector<Vector3>& points,
                                        double h);

// Value and gradient of every point: one batch, plus one finite-difference
// batch with step fd_step when the field returns no gradients. Adds the
// evaluations spent (N, plus 6N for the estimate) to *evaluations when given.
struct PointSamples {
    std::vector<double> values;
    std::vector<Vector3> gradients;
};
PointSamples evaluate_with_gradients(Evaluator& evaluator, const std::vector<Vector3>& points,
                                     double fd_step, std::uint64_t* evaluations);

}  // namespace voxtrel
