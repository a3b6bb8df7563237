#include "dc/projection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/errors.hpp"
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

namespace voxtrel {

namespace {

double box_scale(const ClampBox& box) {
    return std::max({box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z});
}

double distance(const Vector3& a, const Vector3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Vector3 unit_or_zero(const Vector3& g) {
    const double len = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
    if (!(len > 0.0) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
    return {g.x / len, g.y / len, g.z / len};
}

// The secant search of one vertex along its line: s is the offset from where
// it started, the previous offset and value are kept for the next secant.
struct LineSearch {
    Vector3 start;
    double s = 0.0;
    double previous_s = 0.0;
    double previous_f = 0.0;
    bool has_previous = false;
};

}  // namespace

void project_vertices_economical(Evaluator& evaluator, std::span<SolvedVertex> vertices,
                                 std::span<const SlotLine> lines, double iso_value, double fd_step,
                                 VertexList* normals) {
    const std::size_t n = vertices.size();
    if (normals != nullptr) normals->assign(n, Vector3{});
    if (n == 0) return;
    std::vector<std::uint32_t> open(n);
    for (std::size_t k = 0; k < n; ++k) open[k] = static_cast<std::uint32_t>(k);
    // Where each vertex was last evaluated, and its value there.
    VertexList evaluated(n);
    std::vector<double> values(n);
    std::vector<LineSearch> searches;
    std::vector<std::uint8_t> moving(n);
    bool has_gradients = false;
    for (int round = 0; round < kProjectionBatches && !open.empty(); ++round) {
        const std::size_t m = open.size();
        // Without gradients, a vertex on a sharp feature gets six central
        // difference points after the positions: a line search along the mean
        // of its crossings' normals would leave the crease.
        std::vector<std::size_t> stencil_at;
        std::size_t stencils = 0;
        if (!lines.empty() && !has_gradients) {
            stencil_at.resize(m);
            for (std::size_t k = 0; k < m; ++k) {
                stencil_at[k] = m + 6 * stencils;
                if (lines[open[k]].sharp) ++stencils;
            }
        }
        PointBatch batch = evaluator.new_point_batch(m + 6 * stencils);
        parallel_for_index(m, [&](std::size_t k) {
            const Vector3 p = vertices[open[k]].position;
            batch.set(k, p);
            if (stencils > 0 && lines[open[k]].sharp) {
                const std::size_t at = stencil_at[k];
                batch.set(at, {p.x + fd_step, p.y, p.z});
                batch.set(at + 1, {p.x - fd_step, p.y, p.z});
                batch.set(at + 2, {p.x, p.y + fd_step, p.z});
                batch.set(at + 3, {p.x, p.y - fd_step, p.z});
                batch.set(at + 4, {p.x, p.y, p.z + fd_step});
                batch.set(at + 5, {p.x, p.y, p.z - fd_step});
            }
        });
        const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        has_gradients = samples.has_gradients();
        if (!has_gradients && searches.empty()) {
            if (lines.size() != n) throw InternalFailure("search lines do not match the vertices");
            searches.resize(n);
            parallel_for_index(n, [&](std::size_t k) { searches[k].start = vertices[k].position; });
        }
        parallel_for_index(m, [&](std::size_t k) {
            const std::uint32_t v = open[k];
            SolvedVertex& vertex = vertices[v];
            const Vector3 before = vertex.position;
            const double f = samples.value(k);
            bool settled = false;
            evaluated[v] = before;
            values[v] = f;
            if (!has_gradients && stencils > 0 && lines[v].sharp) {
                const std::size_t at = stencil_at[k];
                const double h2 = 2.0 * fd_step;
                const Vector3 g{(samples.value(at) - samples.value(at + 1)) / h2,
                                (samples.value(at + 2) - samples.value(at + 3)) / h2,
                                (samples.value(at + 4) - samples.value(at + 5)) / h2};
                projection_step_one(vertex, f, g, iso_value);
            } else
            if (has_gradients) {
                const Vector3 g = samples.gradient(k);
                if (normals != nullptr) (*normals)[v] = unit_or_zero(g);
                projection_step_one(vertex, f, g, iso_value);
            } else {
                LineSearch& line = searches[v];
                const double r = f - iso_value;
                double next = line.s;
                if (std::isfinite(r)) {
                    if (line.has_previous && !(std::fabs(r) < std::fabs(line.previous_f))) {
                        // The search went the wrong way (a crease, or a
                        // field far from linear): back to the better point.
                        next = line.previous_s;
                        settled = true;
                    } else if (line.has_previous && r != line.previous_f) {
                        next = line.s - r * ((line.s - line.previous_s) / (r - line.previous_f));
                    } else if (!line.has_previous && lines[v].slope > 0.0) {
                        next = line.s - r / lines[v].slope;
                    }
                }
                if (std::isfinite(next) && next != line.s) {
                    line.previous_s = line.s;
                    line.previous_f = r;
                    line.has_previous = true;
                    const Vector3& d = lines[v].direction;
                    const Vector3& o = line.start;
                    vertex.position =
                        clamp_to_box({o.x + d.x * next, o.y + d.y * next, o.z + d.z * next}, vertex.box);
                    line.s = next;
                }
            }
            moving[v] = !settled && distance(before, vertex.position) > kProjectionTolerance * box_scale(vertex.box);
        });
        std::size_t kept = 0;
        for (std::size_t k = 0; k < m; ++k) {
            if (moving[open[k]]) open[kept++] = open[k];
        }
        open.resize(kept);
    }
    if (normals == nullptr || has_gradients) return;
    // Forward differences around the last evaluated points.
    PointBatch stencil = evaluator.new_point_batch(3 * n);
    parallel_for_index(n, [&](std::size_t v) {
        const Vector3& p = evaluated[v];
        stencil.set(3 * v, {p.x + fd_step, p.y, p.z});
        stencil.set(3 * v + 1, {p.x, p.y + fd_step, p.z});
        stencil.set(3 * v + 2, {p.x, p.y, p.z + fd_step});
    });
    const BatchSamples samples = evaluate_filled(evaluator, std::move(stencil));
    parallel_for_index(n, [&](std::size_t v) {
        const double f = values[v];
        (*normals)[v] = unit_or_zero({(samples.value(3 * v) - f) / fd_step, (samples.value(3 * v + 1) - f) / fd_step,
                                      (samples.value(3 * v + 2) - f) / fd_step});
    });
}

}  // namespace voxtrel
