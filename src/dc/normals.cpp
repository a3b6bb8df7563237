/*
 * Samples the field once at all vertices and scales each gradient to unit length, falling back to
 * finite differences around the same vertices when the samples carry no gradients.
 */
#include "dc/normals.hpp"

#include <cmath>
#include <span>
#include <vector>

#include "support/parallel.hpp"

namespace voxtrel {

namespace {

Vector3 unit_or_zero(const Vector3& g) {
    const double length = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    // The negated test also catches NaN; a component of 1e200 overflows when squared, so it too
    // gives zero.
    if (!(length > 0.0) || !std::isfinite(length)) return {0.0, 0.0, 0.0};
    return {g.x / length, g.y / length, g.z / length};
}

}  // namespace

VertexList vertex_normals(Evaluator& evaluator, const VertexList& vertices, double fd_step) {
    const std::size_t n = vertices.size();
    VertexList normals;
    if (n == 0) return normals;
    normals.resize(n);
    PointBatch batch = evaluator.new_point_batch(n);
    parallel_for_index(n, [&](std::size_t k) { batch.set(k, vertices[k]); });
    BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
    if (samples.has_gradients()) {
        parallel_for_index(n, [&](std::size_t k) { normals[k] = unit_or_zero(samples.gradient(k)); });
        return normals;
    }
    // Only gradients were wanted, so the samples are dropped before the field runs again; the
    // stencils start from vertices, as batch was moved away.
    samples = {};
    const std::vector<Vector3> gradients = estimate_gradients(
        evaluator, std::span<const Vector3>(vertices.data(), n), fd_step, StencilWork::Workers);
    parallel_for_index(n, [&](std::size_t k) { normals[k] = unit_or_zero(gradients[k]); });
    return normals;
}

}  // namespace voxtrel
