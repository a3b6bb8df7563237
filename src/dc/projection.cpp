#include "dc/projection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dc/bracket.hpp"
#include "dc/crossings.hpp"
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
    const double len = length(g);
    if (!(len > 0.0) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
    return {g.x / len, g.y / len, g.z / len};
}

// How one vertex looks for the level set.
enum class Search : std::uint8_t {
    Step,     // Newton steps along the gradient (or, without gradients, a
              // secant search along the vertex's line)
    Segment,  // a bracketed search from the vertex to a corner of its cell
              // on the other side, once a step would leave the clamp box
    Done,
};

struct VertexSearch {
    Search search = Search::Step;
    std::uint8_t rounds = 0;  // evaluations in the current search
    // The secant search along the line: offset from the start, and the
    // previous offset and value.
    Vector3 start;
    double s = 0.0;
    double previous_s = 0.0;
    double previous_f = 0.0;
    bool has_previous = false;
    // The segment search.
    Vector3 from;
    Vector3 to;
    BracketSearch bracket;
};

// Segments are searched to a fraction of their length that leaves the value
// at the vertex at the level of rounding.
constexpr double kSegmentTolerance = 1e-12;
constexpr int kSegmentBatches = 40;

Vector3 along(const Vector3& a, const Vector3& b, double t) { return point_on_edge(a, b, t); }

}  // namespace

void project_vertices_economical(Evaluator& evaluator, std::span<SolvedVertex> vertices,
                                 std::span<const SlotLine> lines, double iso_value, double fd_step,
                                 VertexList* normals) {
    const std::size_t n = vertices.size();
    if (normals != nullptr) normals->assign(n, Vector3{});
    if (n == 0) return;
    if (lines.size() != n) throw InternalFailure("search lines do not match the vertices");
    std::vector<VertexSearch> state(n);
    parallel_for_index(n, [&](std::size_t v) { state[v].start = vertices[v].position; });
    std::vector<std::uint32_t> open(n);
    for (std::size_t k = 0; k < n; ++k) open[k] = static_cast<std::uint32_t>(k);
    // Where each vertex was last evaluated, and its value there.
    VertexList evaluated(n);
    std::vector<double> values(n);
    bool has_gradients = false;
    bool known = false;  // whether has_gradients has been seen yet
    for (int round = 0; round < kProjectionBatches + kSegmentBatches && !open.empty(); ++round) {
        const std::size_t m = open.size();
        // Without gradients, a vertex stepping on a sharp feature gets six
        // central-difference points after the positions: a line search along
        // the mean of its crossings' normals would leave the crease.
        auto stencil_wanted = [&](std::uint32_t v) {
            return known && !has_gradients && lines[v].sharp && state[v].search == Search::Step;
        };
        std::vector<std::size_t> stencil_at;
        std::size_t stencils = 0;
        if (known && !has_gradients) {
            stencil_at.resize(m);
            for (std::size_t k = 0; k < m; ++k) {
                stencil_at[k] = m + 6 * stencils;
                if (stencil_wanted(open[k])) ++stencils;
            }
        }
        PointBatch batch = evaluator.new_point_batch(m + 6 * stencils);
        parallel_for_index(m, [&](std::size_t k) {
            const std::uint32_t v = open[k];
            const VertexSearch& st = state[v];
            const Vector3 p = st.search == Search::Segment ? along(st.from, st.to, st.bracket.t) : vertices[v].position;
            batch.set(k, p);
            if (stencils > 0 && stencil_wanted(v)) {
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
        const bool first_round = !known;
        has_gradients = samples.has_gradients();
        known = true;
        parallel_for_index(m, [&](std::size_t k) {
            const std::uint32_t v = open[k];
            VertexSearch& st = state[v];
            SolvedVertex& vertex = vertices[v];
            const double f = samples.value(k);
            const double r = f - iso_value;
            const double scale = box_scale(vertex.box);
            ++st.rounds;
            if (has_gradients && normals != nullptr) (*normals)[v] = unit_or_zero(samples.gradient(k));

            if (st.search == Search::Segment) {
                const Vector3 p = along(st.from, st.to, st.bracket.t);
                evaluated[v] = p;
                values[v] = f;
                double slope = std::nan("");
                if (has_gradients) {
                    const Vector3 g = samples.gradient(k);
                    slope = g.x * (st.to.x - st.from.x) + g.y * (st.to.y - st.from.y) + g.z * (st.to.z - st.from.z);
                }
                st.bracket.take(r, slope, kSegmentTolerance);
                // The vertex is where the field was last evaluated.
                vertex.position = along(st.from, st.to, st.bracket.last_t);
                if (st.bracket.done || st.rounds >= kSegmentBatches) st.search = Search::Done;
                return;
            }

            const Vector3 before = vertex.position;
            evaluated[v] = before;
            values[v] = f;
            // Where an unclamped step would go; NaN when there is no step.
            Vector3 target{std::nan(""), 0.0, 0.0};
            if (!std::isfinite(r)) {
                st.search = Search::Done;  // no distance to go: stays
                return;
            }
            Vector3 g{};
            bool have_g = false;
            if (has_gradients) {
                g = samples.gradient(k);
                have_g = true;
            } else if (!first_round && lines[v].sharp) {
                const std::size_t at = stencil_at[k];
                const double h2 = 2.0 * fd_step;
                g = {(samples.value(at) - samples.value(at + 1)) / h2,
                     (samples.value(at + 2) - samples.value(at + 3)) / h2,
                     (samples.value(at + 4) - samples.value(at + 5)) / h2};
                have_g = true;
            }
            if (have_g) {
                const double g2 = g.z * g.z + (g.y * g.y + g.x * g.x);
                if (g2 > 1e-20) {
                    const double step = r / g2;
                    target = {before.x - g.x * step, before.y - g.y * step, before.z - g.z * step};
                }
            } else if (!first_round || !lines[v].sharp) {
                // The secant search along the line; a vertex on a sharp
                // feature waits for its first stencil.
                double next = st.s;
                bool go = false;
                if (st.has_previous && r != st.previous_f && std::fabs(r) < std::fabs(st.previous_f)) {
                    next = st.s - r * ((st.s - st.previous_s) / (r - st.previous_f));
                    go = true;
                } else if (!st.has_previous && lines[v].slope > 0.0) {
                    next = st.s - r / lines[v].slope;
                    go = true;
                }
                if (go && std::isfinite(next)) {
                    st.previous_s = st.s;
                    st.previous_f = r;
                    st.has_previous = true;
                    st.s = next;
                    const Vector3& d = lines[v].direction;
                    target = {st.start.x + d.x * next, st.start.y + d.y * next, st.start.z + d.z * next};
                }
                // Otherwise no better step along the line: the segment search.
            } else {
                return;  // waits one round for its stencil
            }

            const bool close = have_g ? std::fabs(r) / length(g) <= kProjectionTolerance * scale : false;
            if (std::isnan(target.x)) {
                if (close) {
                    st.search = Search::Done;
                    return;
                }
            } else {
                const Vector3 clamped = clamp_to_box(target, vertex.box);
                const bool left_box = distance(clamped, target) > kProjectionTolerance * scale;
                if (!left_box) {
                    vertex.position = clamped;
                    const bool still = distance(before, clamped) <= kProjectionTolerance * scale;
                    if (still || st.rounds >= kProjectionBatches) st.search = Search::Done;
                    return;
                }
            }
            // The step would leave the clamp box, or the line search has no
            // better step: search the segment to a corner of the cell on the
            // other side of the level set, which stays inside the box.
            const SlotLine& line = lines[v];
            const bool inside = r < 0.0;
            st.from = before;
            st.to = inside ? line.outside_corner : line.inside_corner;
            const double end_value = (inside ? line.outside_value : line.inside_value) - iso_value;
            if ((end_value < 0.0) == inside) {
                st.search = Search::Done;  // no corner on the other side: stays
                return;
            }
            st.bracket = BracketSearch{};
            st.bracket.start(r, end_value);
            st.rounds = 0;
            st.search = Search::Segment;
        });
        std::size_t kept = 0;
        for (std::size_t k = 0; k < m; ++k) {
            if (state[open[k]].search != Search::Done) open[kept++] = open[k];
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
