#include "dc/projection.hpp"

#include <cmath>

#include "support/parallel.hpp"

namespace voxtrel {

void projection_step(std::vector<SolvedVertex>& vertices, const PointSamples& samples, double iso_value) {
    parallel_for_index(vertices.size(), [&](std::size_t k) {
        const double f = samples.values[k];
        const Vector3& g = samples.gradients[k];
        const double g2 = g.z * g.z + (g.y * g.y + g.x * g.x);
        // A vanishing gradient gives no direction, and a NaN value no
        // distance: either way the vertex stays where it is.
        if (!(g2 > 1e-20) || std::isnan(f)) return;
        const double s = (f - iso_value) / g2;
        const Vector3& p = vertices[k].position;
        vertices[k].position = clamp_to_box({p.x - g.x * s, p.y - g.y * s, p.z - g.z * s}, vertices[k].box);
    });
}

void project_vertices(Evaluator& evaluator, std::vector<SolvedVertex>& vertices, double iso_value,
                      double fd_step) {
    std::vector<Vector3> positions(vertices.size());
    for (int iteration = 0; iteration < 3; ++iteration) {
        for (std::size_t k = 0; k < vertices.size(); ++k) positions[k] = vertices[k].position;
        const PointSamples samples = evaluate_with_gradients(evaluator, positions, fd_step, nullptr);
        projection_step(vertices, samples, iso_value);
    }
}

}  // namespace voxtrel
