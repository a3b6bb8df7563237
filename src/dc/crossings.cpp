#include "dc/crossings.hpp"

#include <cmath>

#include "octree/mod.hpp"

namespace voxtrel {

namespace {

Vector3 corner_position(const SurfaceCell& cell, int j) {
    const double e = cell.edge;
    return {cell.origin.x + (corner_dx(j) ? e : 0.0), cell.origin.y + (corner_dy(j) ? e : 0.0),
            cell.origin.z + (corner_dz(j) ? e : 0.0)};
}

// NaN compares false on both sides, so it counts as outside.
bool edge_changes_sign(const SurfaceCell& cell, int e, double iso_value) {
    return (cell.corner_values[EdgeTable[e][0]] - iso_value < 0.0) !=
           (cell.corner_values[EdgeTable[e][1]] < iso_value);
}

}  // namespace

std::size_t count_edge_crossings(const SurfaceCell& cell, double iso_value) {
    std::size_t n = 0;
    for (int e = 0; e < 12; ++e) n += edge_changes_sign(cell, e, iso_value) ? 1 : 0;
    return n;
}

std::size_t edge_crossings(const SurfaceCell& cell, const ComponentEntry& components, std::uint64_t cell_index,
                           double iso_value, EdgeCrossing* out) {
    std::size_t n = 0;
    for (int e = 0; e < 12; ++e) {
        if (!edge_changes_sign(cell, e, iso_value)) continue;
        const int a = EdgeTable[e][0];
        const int b = EdgeTable[e][1];
        const double va = cell.corner_values[a];
        EdgeCrossing& c = out[n++];
        c.p0 = corner_position(cell, a);
        c.p1 = corner_position(cell, b);
        c.f0 = va - iso_value;
        c.cell = cell_index;
        c.edge = static_cast<std::uint8_t>(e);
        c.component = component_of_edge(cell.sign_mask, components.ids, e);
    }
    return n;
}

RefinedCrossings refine_crossings(Evaluator& evaluator, const std::vector<EdgeCrossing>& crossings,
                                  double iso_value, double fd_step) {
    const std::size_t n = crossings.size();
    std::vector<double> lo(n, 0.0);
    std::vector<double> hi(n, 1.0);
    std::vector<double> f_lo(n);
    for (std::size_t i = 0; i < n; ++i) f_lo[i] = crossings[i].f0;

    RefinedCrossings out;
    std::vector<Vector3>& points = out.points;
    points.resize(n);
    std::vector<double> t(n);

    // The bracket keeps the first corner's side at lo: a midpoint on the same
    // side as lo (zero and NaN count as not negative) becomes the new lo.
    for (int step = 0; step < 8; ++step) {
        for (std::size_t i = 0; i < n; ++i) {
            t[i] = (lo[i] + hi[i]) * 0.5;
            points[i] = point_on_edge(crossings[i].p0, crossings[i].p1, t[i]);
        }
        const BatchResult batch = evaluate_points(evaluator, points);
        for (std::size_t i = 0; i < n; ++i) {
            const double d = batch.values[i] - iso_value;
            if ((d < 0.0) != (f_lo[i] < 0.0)) {
                hi[i] = t[i];
            } else {
                lo[i] = t[i];
                f_lo[i] = d;
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        points[i] = point_on_edge(crossings[i].p0, crossings[i].p1, (lo[i] + hi[i]) * 0.5);
    }

    // Values of this batch are not used; only the gradients are.
    PointSamples samples = evaluate_with_gradients(evaluator, points, fd_step, nullptr);
    out.normals.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vector3& g = samples.gradients[i];
        const double len = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
        out.normals[i] = len > 1e-12 ? Vector3{g.x / len, g.y / len, g.z / len} : Vector3{0.0, 0.0, 1.0};
    }
    return out;
}

}  // namespace voxtrel
