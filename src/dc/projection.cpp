#include "dc/projection.hpp"

#include <vector>

#include "support/parallel.hpp"

namespace voxtrel {

void project_vertices(Evaluator& evaluator, std::span<SolvedVertex> vertices, double iso_value,
                      double fd_step) {
    const std::size_t n = vertices.size();
    if (n == 0) return;
    // Used only when the field returns no gradients; allocated once.
    UninitialisedVector<double> values;
    VertexList positions;
    for (int iteration = 0; iteration < 3; ++iteration) {
        // The positions go straight into the batch; values and gradients are
        // read where the field returned them.
        PointBatch batch = evaluator.new_point_batch(n);
        parallel_for_index(n, [&](std::size_t k) { batch.set(k, vertices[k].position); });
        BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        if (samples.has_gradients()) {
            parallel_for_index(n, [&](std::size_t k) {
                projection_step_one(vertices[k], samples.value(k), samples.gradient(k), iso_value);
            });
            continue;
        }
        // The values are copied out before the field runs again for the
        // finite differences: it may reuse the arrays it returned. The
        // stencil is built from the positions themselves, since the field
        // may also have changed the array it was given.
        values.resize(n);
        positions.resize(n);
        parallel_for_index(n, [&](std::size_t k) {
            values[k] = samples.value(k);
            positions[k] = vertices[k].position;
        });
        samples = {};
        const std::vector<Vector3> gradients =
            estimate_gradients(evaluator, std::span<const Vector3>(positions.data(), n), fd_step,
                               StencilWork::Workers);
        parallel_for_index(n, [&](std::size_t k) {
            projection_step_one(vertices[k], values[k], gradients[k], iso_value);
        });
    }
}

}  // namespace voxtrel
