#include "dc/shared_crossings.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include <tbb/parallel_sort.h>

#include "dc/bracket.hpp"
#include "octree/lattice.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// A physical edge: its first corner on the corner lattice, its axis and the
// depth of its length, packed into one integer whose order is that of
// (x, y, z, axis, depth). Cells of one depth that share an edge agree on all
// of it; cells of different depths never share a whole edge. Up to lattice
// depth 18 the key fits 64 bits (three coordinates of 19 bits, 2 for the
// axis, 5 for the depth); deeper lattices take 128.
template <class Key>
Key edge_key(const SurfaceCell& cell, int e, std::uint8_t lattice_depth) {
    const int corner = EdgeTable[e][0];
    const unsigned shift = static_cast<unsigned>(lattice_depth - cell.address.depth);
    const Key x = (cell.address.x + static_cast<std::uint32_t>(corner & 1)) << shift;
    const Key y = (cell.address.y + static_cast<std::uint32_t>((corner >> 1) & 1)) << shift;
    const Key z = (cell.address.z + static_cast<std::uint32_t>((corner >> 2) & 1)) << shift;
    const unsigned bits = sizeof(Key) == 8 ? 19 : 32;
    return (((x << bits | y) << bits | z) << 7) | static_cast<Key>((e / 4) << 5) | cell.address.depth;
}

template <class Key>
struct KeyedCrossing {
    Key key;
    std::uint32_t crossing;
};

// Numbers the physical edges of the crossings: sorted by edge (then by
// index), the edges take numbers in key order; edge_of[i] is the number of
// crossing i's edge and first_crossing[e] the first crossing on edge e.
template <class Key>
void number_edges(const std::vector<SurfaceCell>& cells, std::span<const EdgeCrossing> crossings,
                  std::uint8_t lattice_depth, std::vector<std::uint32_t>& edge_of,
                  std::vector<std::uint32_t>& first_crossing) {
    const std::size_t n = crossings.size();
    std::vector<KeyedCrossing<Key>> keyed(n);
    parallel_for_index(n, [&](std::size_t i) {
        const EdgeCrossing& c = crossings[i];
        if (c.cell >= cells.size() || c.edge >= 12) throw InternalFailure("crossing out of range");
        keyed[i] = {edge_key<Key>(cells[c.cell], c.edge, lattice_depth), static_cast<std::uint32_t>(i)};
    });
    tbb::parallel_sort(keyed.begin(), keyed.end(), [](const KeyedCrossing<Key>& a, const KeyedCrossing<Key>& b) {
        return a.key != b.key ? a.key < b.key : a.crossing < b.crossing;
    });
    edge_of.resize(n);
    first_crossing.reserve(n / 2);
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0 || keyed[k].key != keyed[k - 1].key) first_crossing.push_back(keyed[k].crossing);
        edge_of[keyed[k].crossing] = static_cast<std::uint32_t>(first_crossing.size() - 1);
    }
}

// The search on one edge, between its two corners (values f0 and f1,
// relative to the iso value). `crossing` is where the search put the
// crossing: the last point evaluated, or a root the models agree on.
struct EdgeSearch {
    std::uint32_t first;  // the edge's first crossing, whose cell gives its corners
    double f0, f1;
    BracketSearch bracket;
    double crossing;
};

// Two models of the field along the edge after a point t in (0, 1) was
// evaluated: the line through t with the slope there (the gradient's, or the
// secant's to the far end of the bracket), and the parabola through the two
// corners and t. Where their roots in the bracket agree to a quarter of the
// tolerance, the parabola's root is taken without evaluating it: the next
// term the parabola leaves out changes the root far less than the
// tolerance. Returns NaN when they do not agree.
double agreed_root(const EdgeSearch& s, double slope) {
    const BracketSearch& b = s.bracket;
    const double t = b.last_t;
    const double f = b.f;
    if (!std::isfinite(f) || !std::isfinite(s.f0) || !std::isfinite(s.f1)) return std::nan("");
    double linear;
    if (std::isfinite(slope) && slope != 0.0) {
        linear = t - f / slope;
    } else {
        linear = b.ta - b.true_fa * ((b.tb - b.ta) / (b.true_fb - b.true_fa));
    }
    // q(x) = f0 + (f1 - f0) x + c x (x - 1), through (t, f).
    const double c = (f - s.f0 - (s.f1 - s.f0) * t) / (t * (t - 1.0));
    const double lin = s.f1 - s.f0 - c;
    double quadratic;
    if (std::fabs(c) <= 1e-12 * std::fabs(lin)) {
        quadratic = -s.f0 / lin;
    } else {
        const double disc = lin * lin - 4.0 * c * s.f0;
        if (!(disc >= 0.0)) return std::nan("");
        const double q = -0.5 * (lin + std::copysign(std::sqrt(disc), lin));
        const double r1 = q / c;
        const double r2 = s.f0 / q;
        quadratic = (r1 >= b.ta && r1 <= b.tb) ? r1 : r2;
    }
    const bool inside = quadratic >= b.ta && quadratic <= b.tb && linear >= b.ta && linear <= b.tb;
    if (!inside || !(std::fabs(quadratic - linear) <= 0.25 * kCrossingTolerance)) return std::nan("");
    return quadratic;
}

Vector3 unit_or_up(const Vector3& g) { return normalised_or(g, 1e-12, Vector3{0.0, 0.0, 1.0}); }

}  // namespace

RefinedCrossings refine_shared_crossings(Evaluator& evaluator, const std::vector<SurfaceCell>& cells,
                                         std::span<const EdgeCrossing> crossings, double iso_value,
                                         double fd_step, std::uint8_t lattice_depth) {
    const std::size_t n = crossings.size();
    RefinedCrossings out;
    if (n == 0) return out;

    std::vector<std::uint32_t> edge_of;
    std::vector<std::uint32_t> first_crossing;
    if (lattice_depth <= 18) {
        number_edges<std::uint64_t>(cells, crossings, lattice_depth, edge_of, first_crossing);
    } else {
        number_edges<unsigned __int128>(cells, crossings, lattice_depth, edge_of, first_crossing);
    }
    const std::size_t edges = first_crossing.size();

    std::vector<EdgeSearch> search(edges);
    // The point at parameter t on an edge, from the cell of its first
    // crossing: the same corners the crossing of that cell would use.
    const auto edge_point = [&](const EdgeSearch& s, double t) {
        const EdgeCrossing& c = crossings[s.first];
        const SurfaceCell& cell = cells[c.cell];
        return point_on_edge(cell_corner(cell, EdgeTable[c.edge][0]), cell_corner(cell, EdgeTable[c.edge][1]), t);
    };
    parallel_for_index(edges, [&](std::size_t e) {
        const EdgeCrossing& c = crossings[first_crossing[e]];
        const SurfaceCell& cell = cells[c.cell];
        EdgeSearch& s = search[e];
        s.first = first_crossing[e];
        s.f0 = cell.corner_values[EdgeTable[c.edge][0]] - iso_value;
        s.f1 = cell.corner_values[EdgeTable[c.edge][1]] - iso_value;
        s.bracket.start(s.f0, s.f1);
        s.crossing = std::nan("");
    });

    // The root search, one batch per round over the edges still open.
    std::vector<std::uint32_t> open(edges);
    for (std::size_t e = 0; e < edges; ++e) open[e] = static_cast<std::uint32_t>(e);
    std::vector<Vector3> gradients;
    bool has_gradients = false;
    for (int round = 0; round < kCrossingSearchBatches && !open.empty(); ++round) {
        const std::size_t m = open.size();
        PointBatch batch = evaluator.new_point_batch(m);
        parallel_for_index(m, [&](std::size_t k) {
            const EdgeSearch& s = search[open[k]];
            batch.set(k, edge_point(s, s.bracket.t));
        });
        const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        has_gradients = samples.has_gradients();
        if (has_gradients && gradients.empty()) gradients.resize(edges);
        const bool last_round = round + 1 == kCrossingSearchBatches;
        parallel_for_index(m, [&](std::size_t k) {
            EdgeSearch& s = search[open[k]];
            double slope = std::nan("");
            if (has_gradients) {
                const Vector3 g = samples.gradient(k);
                gradients[open[k]] = g;
                const EdgeCrossing& c = crossings[s.first];
                const Vector3 d = cell_corner(cells[c.cell], EdgeTable[c.edge][1]) -
                                  cell_corner(cells[c.cell], EdgeTable[c.edge][0]);
                slope = g.x * d.x + g.y * d.y + g.z * d.z;
            }
            s.bracket.take(samples.value(k) - iso_value, slope, kCrossingTolerance);
            if (!s.bracket.done) {
                const double agreed = agreed_root(s, slope);
                if (std::isfinite(agreed)) {
                    s.crossing = agreed;
                    s.bracket.done = true;
                }
            }
            // Otherwise the crossing is where the field was last evaluated.
            if (last_round) s.bracket.done = true;
            if (s.bracket.done && std::isnan(s.crossing)) s.crossing = s.bracket.last_t;
        });
        std::size_t kept = 0;
        for (std::size_t k = 0; k < m; ++k) {
            if (!search[open[k]].bracket.done) open[kept++] = open[k];
        }
        open.resize(kept);
    }
    open = {};

    UninitialisedVector<Vector3>& points = out.points;
    points.resize(edges);
    parallel_for_index(edges, [&](std::size_t e) {
        const EdgeSearch& s = search[e];
        points[e] = edge_point(s, s.crossing);
    });
    if (!has_gradients) {
        // Forward differences from the value already known at the point last
        // evaluated on each edge (the crossing, or within the tolerance of it).
        std::vector<double> values(edges);
        parallel_for_index(edges, [&](std::size_t e) { values[e] = search[e].bracket.f + iso_value; });
        gradients = forward_gradients(
            evaluator, edges, [&](std::size_t e) { return edge_point(search[e], search[e].bracket.last_t); }, values,
            fd_step);
    }
    search = {};

    out.field_gradients = has_gradients;
    out.normals.resize(edges);
    out.slopes.resize(edges);
    parallel_for_index(edges, [&](std::size_t e) {
        out.normals[e] = unit_or_up(gradients[e]);
        out.slopes[e] = length(gradients[e]);
    });
    out.edge_of = std::move(edge_of);
    return out;
}

}  // namespace voxtrel
