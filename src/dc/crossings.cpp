#include "dc/crossings.hpp"

#include <cmath>

#include "octree/lattice.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// NaN compares false on both sides, so it counts as outside.
bool edge_changes_sign(const SurfaceCell& cell, int e, double iso_value) {
    return (cell.corner_values[EdgeTable[e][0]] - iso_value < 0.0) !=
           (cell.corner_values[EdgeTable[e][1]] < iso_value);
}

constexpr int kBisectionSteps = 8;

// The point at parameter t on a crossing's edge.
inline Vector3 crossing_point(const CellFrame& frame, const EdgeCrossing& c, double t) {
    return point_on_edge(corner_of(frame.origin, frame.edge, EdgeTable[c.edge][0]),
                         corner_of(frame.origin, frame.edge, EdgeTable[c.edge][1]), t);
}

}  // namespace

std::size_t count_edge_crossings(const SurfaceCell& cell, double iso_value) {
    std::size_t n = 0;
    for (int e = 0; e < 12; ++e) n += edge_changes_sign(cell, e, iso_value) ? 1 : 0;
    return n;
}

std::size_t edge_crossings(const SurfaceCell& cell, const ComponentEntry& components, std::uint32_t cell_index,
                           double iso_value, EdgeCrossing* out, const EdgeVertices* loops) {
    std::size_t n = 0;
    for (int e = 0; e < 12; ++e) {
        if (!edge_changes_sign(cell, e, iso_value)) continue;
        EdgeCrossing& c = out[n++];
        c.cell = cell_index;
        c.edge = static_cast<std::uint8_t>(e);
        c.component = loops != nullptr ? loops->of_edge[e] : component_of_edge(cell.sign_mask, components.ids, e);
        c.first_inside = cell.corner_values[EdgeTable[e][0]] - iso_value < 0.0;
    }
    return n;
}

RefinedCrossings refine_crossings(Evaluator& evaluator, const std::vector<SurfaceCell>& cells,
                                  const CellFrames& frame_of, std::span<const EdgeCrossing> crossings, double iso_value, double fd_step) {
    const std::size_t n = crossings.size();
    RefinedCrossings out;
    if (n == 0) return out;

    // The frames, formed once: the bisection passes read only these.
    UninitialisedVector<CellFrame> frames(cells.size());
    parallel_for_index(cells.size(), [&](std::size_t i) { frames[i] = frame_of(cells[i].address); });

    // Every bracket is [k / 2^s, (k + 1) / 2^s] after s steps, so it is kept
    // as the integer k; its midpoint (2k + 1) / 2^(s+1) is formed exactly,
    // the same double as (lo + hi) * 0.5. The bracket keeps the first
    // corner's side at lo: a midpoint on the same side as the first corner
    // (zero and NaN count as not negative) becomes the new lo. Only the sign
    // of the value at lo is ever read, and it never changes, so the first
    // corner's side is all that is stored.
    UninitialisedVector<std::uint8_t> bracket(n);

    // Each batch's points are written by the workers straight into the
    // evaluator's batch, and its values read where the field returned them.
    // One pass per step: it reads the values of the last batch, moves the
    // bracket and writes the next midpoint into the next batch.
    PointBatch batch = evaluator.new_point_batch(n);
    parallel_for_index(n, [&](std::size_t i) {
        const EdgeCrossing& c = crossings[i];
        if (c.cell >= cells.size() || c.edge >= 12) throw InternalFailure("crossing out of range");
        bracket[i] = 0;
        batch.set(i, crossing_point(frames[c.cell], c, 0.5));
    });
    out.points.resize(n);
    for (int step = 0; step < kBisectionSteps; ++step) {
        const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        const bool last = step + 1 == kBisectionSteps;
        const double next_scale = std::ldexp(1.0, -(step + 2));
        batch = evaluator.new_point_batch(n);
        parallel_for_index(n, [&](std::size_t i) {
            const EdgeCrossing& c = crossings[i];
            const bool midpoint_inside = samples.value(i) - iso_value < 0.0;
            const unsigned k = 2u * bracket[i] + (midpoint_inside == c.first_inside ? 1u : 0u);
            bracket[i] = static_cast<std::uint8_t>(k);
            const double t = static_cast<double>(2 * k + 1) * next_scale;
            const Vector3 p = crossing_point(frames[c.cell], c, t);
            batch.set(i, p);
            // The final midpoints are kept for vertex placement as well: the
            // field may change the array it is given.
            if (last) out.points[i] = p;
        });
    }
    bracket = {};
    frames = {};

    // Values of this batch are not used; only the gradients are, normalised.
    const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
    out.normals.resize(n);
    auto normalise = [](const Vector3& g) { return normalised_or(g, 1e-12, Vector3{0.0, 0.0, 1.0}); };
    if (samples.has_gradients()) {
        parallel_for_index(n, [&](std::size_t i) { out.normals[i] = normalise(samples.gradient(i)); });
    } else {
        const std::vector<Vector3> gradients =
            estimate_gradients(evaluator, std::span<const Vector3>(out.points.data(), n), fd_step,
                               StencilWork::Workers);
        parallel_for_index(n, [&](std::size_t i) { out.normals[i] = normalise(gradients[i]); });
    }
    return out;
}

}  // namespace voxtrel
