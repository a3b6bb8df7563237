#include <string>

#include "eval/evaluator.hpp"
#include "support/errors.hpp"

namespace voxtrel {

BatchResult evaluate_points(Evaluator& evaluator, const std::vector<Vector3>& points) {
    BatchResult result = evaluator.evaluate_batch(points);
    const std::size_t n = points.size();
    if (result.values.size() < n) {
        throw ValueError("the field returned " + std::to_string(result.values.size()) +
                         " values for a batch of " + std::to_string(n) + " points");
    }
    if (result.has_gradients && result.gradients.size() < n) {
        throw ValueError("the field returned " + std::to_string(result.gradients.size()) +
                         " gradient rows for a batch of " + std::to_string(n) + " points");
    }
    return result;
}

std::vector<Vector3> estimate_gradients(Evaluator& evaluator, const std::vector<Vector3>& points,
                                        double h) {
    const std::size_t n = points.size();
    std::vector<Vector3> gradients;
    if (n == 0) return gradients;

    // Stencil of point i at 6i..6i+5: +x, -x, +y, -y, +z, -z; only one
    // component of each copy is moved.
    std::vector<Vector3> stencil(6 * n);
    Vector3* out = stencil.data();
    for (const Vector3& p : points) {
        out[0] = {p.x + h, p.y, p.z};
        out[1] = {p.x - h, p.y, p.z};
        out[2] = {p.x, p.y + h, p.z};
        out[3] = {p.x, p.y - h, p.z};
        out[4] = {p.x, p.y, p.z + h};
        out[5] = {p.x, p.y, p.z - h};
        out += 6;
    }
    // Only the values are used: gradients the field may return for the
    // stencil are ignored, so their row count is not checked either.
    const BatchResult samples = evaluator.evaluate_batch(stencil);
    const std::vector<double>& v = samples.values;
    if (v.size() < stencil.size()) {
        throw ValueError("the field returned " + std::to_string(v.size()) +
                         " values for a batch of " + std::to_string(stencil.size()) + " points");
    }

    const double w = 0.5 / h;
    gradients.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        gradients[i].x = (v[6 * i] - v[6 * i + 1]) * w;
        gradients[i].y = (v[6 * i + 2] - v[6 * i + 3]) * w;
        gradients[i].z = (v[6 * i + 4] - v[6 * i + 5]) * w;
    }
    return gradients;
}

PointSamples evaluate_with_gradients(Evaluator& evaluator, const std::vector<Vector3>& points,
                                     double fd_step, std::uint64_t* evaluations) {
    PointSamples out;
    if (points.empty()) return out;
    BatchResult batch = evaluate_points(evaluator, points);
    if (evaluations) *evaluations += points.size();
    out.values = std::move(batch.values);
    out.values.resize(points.size());
    if (batch.has_gradients) {
        out.gradients = std::move(batch.gradients);
        out.gradients.resize(points.size());
    } else {
        out.gradients = estimate_gradients(evaluator, points, fd_step);
        if (evaluations) *evaluations += 6 * points.size();
    }
    return out;
}

}  // namespace voxtrel
