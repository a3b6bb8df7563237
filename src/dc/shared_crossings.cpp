#include "dc/shared_crossings.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <compare>
#include <future>
#include <system_error>
#include <type_traits>

#include "dc/bracket.hpp"
#include "octree/lattice.hpp"
#include "support/errors.hpp"
#include "support/flat_hash.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// Starts work on a thread of its own, or, where no thread can be started,
// runs it when first waited for.
template <class Work>
std::future<void> run_beside(Work&& work) {
    try {
        return std::async(std::launch::async, std::forward<Work>(work));
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::forward<Work>(work));
    }
}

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

// A crossing's edge key and index, packed to 12 bytes with a 64-bit key:
// the list is a crossing long and is made near the extraction's peak.
#pragma pack(push, 4)
template <class Key>
struct KeyedCrossing {
    Key key;
    std::uint32_t crossing;
};
#pragma pack(pop)

template <class Key>
std::uint64_t key_hash(Key key) {
    if constexpr (sizeof(Key) == 8) {
        return mix64(key);
    } else {
        return mix64(static_cast<std::uint64_t>(key) ^ mix64(static_cast<std::uint64_t>(key >> 64)));
    }
}

template <class Key>
struct EdgeKeyHash {
    using is_avalanching = std::true_type;
    std::size_t operator()(Key key) const noexcept { return static_cast<std::size_t>(key_hash(key)); }
};

// Numbers the physical edges of the crossings: edge_of[i] is the number of
// crossing i's edge and first_crossing[e] the first crossing (lowest
// index) on edge e, ascending; edges are numbered in the order of their
// first crossings, so that the loops over edges read the cells in list
// order. The crossings are dealt, in index order, into buckets by the hash
// of their edge key, each small enough for a hash map that stays in cache;
// the first crossing met on an edge within its bucket is its first
// overall. Chunks and buckets are fixed by the count alone, and every
// result is written by index, so nothing depends on the threads.
template <class Key>
void number_edges(const std::vector<SurfaceCell>& cells, std::span<const EdgeCrossing> crossings,
                  std::uint8_t lattice_depth, UninitialisedVector<std::uint32_t>& edge_of,
                  std::vector<std::uint32_t>& first_crossing) {
    const std::size_t n = crossings.size();
    const auto key_of = [&](std::size_t i) {
        const EdgeCrossing& c = crossings[i];
        if (c.cell >= cells.size() || c.edge >= 12) throw InternalFailure("crossing out of range");
        return edge_key<Key>(cells[c.cell], c.edge, lattice_depth);
    };
    constexpr std::size_t kBucketItems = 16384;
    constexpr unsigned kMostBucketBits = 16;
    unsigned bucket_bits = 0;
    while (bucket_bits < kMostBucketBits && (std::size_t{kBucketItems} << bucket_bits) < n) ++bucket_bits;
    const std::size_t buckets = std::size_t{1} << bucket_bits;
    // The low bits of the hash: the maps place keys by the high ones.
    const std::size_t bucket_mask = buckets - 1;
    const auto bucket_of = [bucket_mask](Key key) { return static_cast<std::size_t>(key_hash(key)) & bucket_mask; };
    constexpr std::size_t kChunks = 64;
    const std::size_t chunk_length = (n + kChunks - 1) / kChunks;

    // Per chunk, how many of its crossings go to each bucket; then where
    // each chunk's share of each bucket starts.
    std::vector<std::uint32_t> place(kChunks * buckets, 0);
    parallel_for_index(kChunks, [&](std::size_t chunk) {
        std::uint32_t* count = &place[chunk * buckets];
        const std::size_t end = std::min(n, (chunk + 1) * chunk_length);
        for (std::size_t i = chunk * chunk_length; i < end; ++i) ++count[bucket_of(key_of(i))];
    });
    std::vector<std::size_t> bucket_start(buckets + 1, 0);
    {
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            bucket_start[b] = sum;
            for (std::size_t chunk = 0; chunk < kChunks; ++chunk) {
                const std::uint32_t count = place[chunk * buckets + b];
                place[chunk * buckets + b] = static_cast<std::uint32_t>(sum);
                sum += count;
            }
        }
        bucket_start[buckets] = sum;
    }
    UninitialisedVector<KeyedCrossing<Key>> dealt(n);
    parallel_for_index(kChunks, [&](std::size_t chunk) {
        std::uint32_t* next = &place[chunk * buckets];
        const std::size_t end = std::min(n, (chunk + 1) * chunk_length);
        for (std::size_t i = chunk * chunk_length; i < end; ++i) {
            const Key key = key_of(i);
            dealt[next[bucket_of(key)]++] = {key, static_cast<std::uint32_t>(i)};
        }
    });
    place = {};

    // Per bucket, in index order: edge_of[i] becomes the first crossing on
    // crossing i's edge.
    edge_of.resize(n);
    std::atomic<std::size_t> edges{0};
    parallel_for_index(buckets, [&](std::size_t b) {
        FlatMap<Key, std::uint32_t, EdgeKeyHash<Key>> first_of;
        first_of.reserve(bucket_start[b + 1] - bucket_start[b]);
        for (std::size_t k = bucket_start[b]; k < bucket_start[b + 1]; ++k) {
            // Copied out: a reference to a packed member may be misaligned.
            const Key key = dealt[k].key;
            const std::uint32_t crossing = dealt[k].crossing;
            edge_of[crossing] = first_of.try_emplace(key, crossing).first->second;
        }
        edges.fetch_add(first_of.size(), std::memory_order_relaxed);
    });
    dealt = {};

    // Numbers in index order: a first crossing takes the next number, any
    // other the number its first crossing (lower, so already numbered) took.
    first_crossing.reserve(edges.load());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t first = edge_of[i];
        if (first == i) {
            edge_of[i] = static_cast<std::uint32_t>(first_crossing.size());
            first_crossing.push_back(static_cast<std::uint32_t>(i));
        } else {
            edge_of[i] = edge_of[first];
        }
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

// The crossing on an edge from the values f0, f1 (relative to the iso value,
// on different sides) and the field's gradients g0, g1 at its ends, d the
// edge from end 0 to end 1: the root of the cubic that takes the two values
// with the two slopes along the edge, with the normal and gradient length
// interpolated to it. Taken only where that cubic is sure to cross once,
// and the gradients do not show a feature between the ends: both slopes run
// the way the values do, the cubic's own slope keeps its sign across the
// edge, and the unit gradients are closer than agree_cos allows. Returns
// false otherwise (the edge is then searched with the field).
bool hermite_crossing(double f0, double f1, const Vector3& g0, const Vector3& g1, const Vector3& d,
                      double agree_cos, double& t, Vector3& normal, double& slope) {
    if (!std::isfinite(f0) || !std::isfinite(f1)) return false;
    const double s0 = dot(g0, d);
    const double s1 = dot(g1, d);
    const double rise = f1 - f0;
    if (!(s0 * rise > 0.0) || !(s1 * rise > 0.0)) return false;  // NaN gradients fail here too
    const double l0 = length(g0);
    const double l1 = length(g1);
    if (!(dot(g0, g1) >= agree_cos * l0 * l1)) return false;
    // H(x) = f0 + s0 x + b x^2 + c x^3, H(1) = f1, H'(1) = s1.
    const double b = 3.0 * rise - 2.0 * s0 - s1;
    const double c = s0 + s1 - 2.0 * rise;
    // H'(x) = s0 + 2 b x + 3 c x^2 has the sign of s0 at both ends; where
    // it turns inside the edge, its turning value must keep that sign.
    if (c != 0.0) {
        const double turn = -b / (3.0 * c);
        if (turn > 0.0 && turn < 1.0 && !((s0 + b * turn) * s0 > 0.0)) return false;
    }
    // Newton from the root of the line through the values, kept inside the
    // shrinking bracket (bisection when a step leaves it).
    double lo = 0.0;
    double hi = 1.0;
    const bool rising = rise > 0.0;
    double x = f0 / (f0 - f1);
    for (int i = 0; i < 60; ++i) {
        const double h = f0 + x * (s0 + x * (b + x * c));
        if (h == 0.0) break;
        if ((h < 0.0) == rising) {
            lo = x;
        } else {
            hi = x;
        }
        const double dh = s0 + x * (2.0 * b + 3.0 * c * x);
        double next = x - h / dh;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (next == x || hi - lo <= 1e-15) break;
        x = next;
    }
    if (!(x >= 0.0 && x <= 1.0)) return false;
    t = x;
    const Vector3 g{g0.x + (g1.x - g0.x) * x, g0.y + (g1.y - g0.y) * x, g0.z + (g1.z - g0.z) * x};
    normal = unit_or_up(g);
    slope = length(g);
    return std::isfinite(slope);
}

// The gradient of the trilinear interpolation of a cell's corner values at
// local coordinates (x, y, z) in [0, 1], per unit of length (edge: the
// cell's edge).
Vector3 trilinear_gradient(const std::array<double, 8>& f, double x, double y, double z, double edge) {
    const double gx = ((1.0 - y) * (1.0 - z) * (f[1] - f[0]) + y * (1.0 - z) * (f[3] - f[2]) +
                       (1.0 - y) * z * (f[5] - f[4]) + y * z * (f[7] - f[6]));
    const double gy = ((1.0 - x) * (1.0 - z) * (f[2] - f[0]) + x * (1.0 - z) * (f[3] - f[1]) +
                       (1.0 - x) * z * (f[6] - f[4]) + x * z * (f[7] - f[5]));
    const double gz = ((1.0 - x) * (1.0 - y) * (f[4] - f[0]) + x * (1.0 - y) * (f[5] - f[1]) +
                       (1.0 - x) * y * (f[6] - f[2]) + x * y * (f[7] - f[3]));
    return {gx / edge, gy / edge, gz / edge};
}

// Without field gradients: the normal and slope of every edge from the
// corner values of the cell of its first crossing, the gradient of their
// trilinear interpolation at the crossing. No point is evaluated.
// `only`, when not empty, names the edges to do (the others are left).
void lattice_normals(RefinedCrossings& out, const std::vector<SurfaceCell>& cells, const CellFrames& frames,
                     std::span<const EdgeCrossing> crossings, const std::vector<std::uint32_t>& first_crossing,
                     std::span<const std::uint32_t> only = {}) {
    const std::size_t count = only.empty() ? first_crossing.size() : only.size();
    parallel_for_index(count, [&](std::size_t k) {
        const std::size_t e = only.empty() ? k : only[k];
        const EdgeCrossing& c = crossings[first_crossing[e]];
        const SurfaceCell& cell = cells[c.cell];
        const CellFrame frame = frames(cell.address);
        const int a = EdgeTable[c.edge][0];
        const int axis = c.edge / 4;
        const Vector3 p0 = cell_corner(frame, a);
        const double along[3] = {out.points[e].x - p0.x, out.points[e].y - p0.y, out.points[e].z - p0.z};
        double local[3] = {static_cast<double>(a & 1), static_cast<double>((a >> 1) & 1),
                           static_cast<double>((a >> 2) & 1)};
        local[axis] += std::clamp(along[axis] / frame.edge, 0.0, 1.0);
        const Vector3 g = trilinear_gradient(cell.corner_values, local[0], local[1], local[2], frame.edge);
        out.normals[e] = unit_or_up(g);
        out.slopes[e] = length(g);
    });
}

// A crossing's normal as its own cell's corner values give it: the gradient
// of their trilinear interpolation at the root of the line through the
// edge's corner values (NaN where a value is not finite).
Vector3 corner_value_normal(const SurfaceCell& cell, int edge, double iso_value) {
    const int a = EdgeTable[edge][0];
    const double f0 = cell.corner_values[a] - iso_value;
    const double f1 = cell.corner_values[EdgeTable[edge][1]] - iso_value;
    double local[3] = {static_cast<double>(a & 1), static_cast<double>((a >> 1) & 1),
                       static_cast<double>((a >> 2) & 1)};
    local[edge / 4] += std::clamp(f0 / (f0 - f1), 0.0, 1.0);
    const Vector3 g = trilinear_gradient(cell.corner_values, local[0], local[1], local[2], 1.0);
    const double len = length(g);
    if (!(len > 1e-300) || !std::isfinite(len)) return {std::nan(""), 0.0, 0.0};
    return g / len;
}

// The edges (ascending) where the corner values may blur a sharp feature or
// misplace a crossing: an edge whose cells' corner values give normals at
// it further apart than blur_cos allows, and every edge of a cell whose own
// corner values give normals at its crossings that far apart. A NaN normal
// never passes a test, so it marks nothing (its edge is searched anyway).
// What the test decides for an edge reads the cells around the edge and
// nothing further, so a tile with one layer of cells around it decides as
// the whole call does. A cell's crossings are consecutive in the list.
std::vector<std::uint32_t> edges_to_search(const std::vector<SurfaceCell>& cells,
                                           std::span<const EdgeCrossing> crossings,
                                           std::span<const std::uint32_t> edge_of,
                                           const std::vector<std::uint32_t>& first_crossing, double iso_value,
                                           double blur_cos) {
    const std::size_t edges = first_crossing.size();
    std::vector<std::uint8_t> marked(edges, 0);
    const auto mark = [&](std::uint32_t e) {
        std::atomic_ref<std::uint8_t>(marked[e]).store(1, std::memory_order_relaxed);
    };
    // Each crossing against the first crossing of its edge.
    parallel_for_index(crossings.size(), [&](std::size_t i) {
        const std::uint32_t e = edge_of[i];
        const std::uint32_t first = first_crossing[e];
        if (first == i) return;
        const Vector3 n = corner_value_normal(cells[crossings[i].cell], crossings[i].edge, iso_value);
        const Vector3 m = corner_value_normal(cells[crossings[first].cell], crossings[first].edge, iso_value);
        if (dot(n, m) < blur_cos) mark(e);
    });
    // Each cell's crossings against each other.
    parallel_for_index(crossings.size(), [&](std::size_t k) {
        if (k > 0 && crossings[k - 1].cell == crossings[k].cell) return;
        std::size_t end = k + 1;
        while (end < crossings.size() && crossings[end].cell == crossings[k].cell) ++end;
        const SurfaceCell& cell = cells[crossings[k].cell];
        std::array<Vector3, 12> normals;
        const std::size_t count = std::min<std::size_t>(end - k, normals.size());
        for (std::size_t i = 0; i < count; ++i) normals[i] = corner_value_normal(cell, crossings[k + i].edge, iso_value);
        bool blurred = false;
        for (std::size_t i = 0; i < count && !blurred; ++i) {
            for (std::size_t j = i + 1; j < count; ++j) {
                if (dot(normals[i], normals[j]) < blur_cos) {
                    blurred = true;
                    break;
                }
            }
        }
        if (!blurred) return;
        for (std::size_t i = k; i < end; ++i) mark(edge_of[i]);
    });
    std::vector<std::uint32_t> list;
    for (std::size_t e = 0; e < edges; ++e) {
        if (marked[e] != 0) list.push_back(static_cast<std::uint32_t>(e));
    }
    return list;
}

}  // namespace

RefinedCrossings refine_shared_crossings(Evaluator& evaluator, const std::vector<SurfaceCell>& cells,
                                         const CellFrames& frames,
                                         std::span<const EdgeCrossing> crossings, double iso_value,
                                         double fd_step, std::uint8_t lattice_depth, double blur_cos,
                                         bool place_from_corners,
                                         std::span<const CornerGradients> leaf_gradients,
                                         const EdgesNumbered& while_searching) {
    const std::size_t n = crossings.size();
    RefinedCrossings out;
    if (n == 0) return out;

    UninitialisedVector<std::uint32_t> edge_of;
    std::vector<std::uint32_t> first_crossing;
    if (lattice_depth <= 18) {
        number_edges<std::uint64_t>(cells, crossings, lattice_depth, edge_of, first_crossing);
    } else {
        number_edges<unsigned __int128>(cells, crossings, lattice_depth, edge_of, first_crossing);
    }
    const std::size_t edges = first_crossing.size();
    // Waited for before the search returns, and before its lists go when
    // the search ends early.
    std::future<void> beside;
    if (while_searching) beside = run_beside([&] { while_searching(edge_of, edges); });

    // The edges are searched in runs of at most the evaluator's batch limit
    // (all at once without one), and every edge's result is written as soon
    // as its search ends. Nearly every search ends with the first point, so
    // only the few still open after it keep a search state.
    const std::size_t limit = evaluator.batch_limit();
    out.points.resize(edges);
    out.normals.resize(edges);
    out.slopes.resize(edges);
    bool has_gradients = false;

    // The corners of an edge, from the cell of its first crossing: the same
    // corners the crossing of that cell would use.
    const auto edge_corners = [&](std::uint32_t first) {
        const EdgeCrossing& c = crossings[first];
        const CellFrame frame = frames(cells[c.cell].address);
        return std::pair{cell_corner(frame, EdgeTable[c.edge][0]), cell_corner(frame, EdgeTable[c.edge][1])};
    };
    const auto edge_point = [&](const EdgeSearch& s, double t) {
        const auto [p0, p1] = edge_corners(s.first);
        return point_on_edge(p0, p1, t);
    };
    const auto start_search = [&](std::size_t edge) {
        EdgeSearch s;
        s.first = first_crossing[edge];
        const EdgeCrossing& c = crossings[s.first];
        const SurfaceCell& cell = cells[c.cell];
        s.f0 = cell.corner_values[EdgeTable[c.edge][0]] - iso_value;
        s.f1 = cell.corner_values[EdgeTable[c.edge][1]] - iso_value;
        s.bracket.start(s.f0, s.f1);
        s.crossing = std::nan("");
        return s;
    };
    // Takes sample k of a batch into the search of `edge`; with gradients,
    // the edge's normal and slope become those at the point evaluated.
    // Returns whether the search has ended.
    const auto take_sample = [&](EdgeSearch& s, std::size_t edge, const BatchSamples& samples, std::size_t k,
                                 bool last_round) {
        double slope = std::nan("");
        if (has_gradients) {
            const Vector3 g = samples.gradient(k);
            out.normals[edge] = unit_or_up(g);
            out.slopes[edge] = length(g);
            const auto [p0, p1] = edge_corners(s.first);
            const Vector3 d = p1 - p0;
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
        return s.bracket.done;
    };

    // A field that gives gradients has every edge searched, its normals from
    // the field. Without gradients, every edge first takes the root of the
    // line through its corner values and the gradient of its first cell's
    // corner values there; only the edges that edges_to_search names (a
    // sharp feature, or a field far from linear across the cells) and those
    // with a corner value that is not finite are searched with the field.
    std::vector<std::uint32_t> blurred;
    std::vector<std::uint32_t> searched;
    const bool from_gradients = !place_from_corners && !leaf_gradients.empty();
    if (from_gradients) {
        // With the field's gradients at the corners, every edge whose ends'
        // values and gradients agree on one crossing takes it from them; the
        // others are searched. Both read the edge's first cell alone, which
        // a tile has as the whole call does.
        has_gradients = true;
        std::vector<std::uint8_t> wanted(edges, 0);
        parallel_for_index(edges, [&](std::size_t e) {
            const EdgeSearch s = start_search(e);
            const EdgeCrossing& c = crossings[s.first];
            const std::uint32_t leaf = cells[c.cell].leaf;
            const auto gradient = [&](int corner) {
                const std::array<float, 3>& g = leaf_gradients[leaf][EdgeTable[c.edge][corner]];
                return Vector3{g[0], g[1], g[2]};
            };
            const auto [p0, p1] = edge_corners(s.first);
            double t = 0.0;
            if (leaf < leaf_gradients.size() &&
                hermite_crossing(s.f0, s.f1, gradient(0), gradient(1), p1 - p0, blur_cos, t, out.normals[e],
                                 out.slopes[e])) {
                out.points[e] = point_on_edge(p0, p1, t);
            } else {
                wanted[e] = 1;
            }
        });
        for (std::size_t e = 0; e < edges; ++e) {
            if (wanted[e] != 0) searched.push_back(static_cast<std::uint32_t>(e));
        }
    } else if (!place_from_corners) {
        searched.resize(edges);
        for (std::size_t e = 0; e < edges; ++e) searched[e] = static_cast<std::uint32_t>(e);
    } else {
        parallel_for_index(edges, [&](std::size_t e) {
            const EdgeSearch s = start_search(e);
            double t = 0.5;
            if (std::isfinite(s.f0) && std::isfinite(s.f1)) t = std::clamp(s.f0 / (s.f0 - s.f1), 0.0, 1.0);
            out.points[e] = edge_point(s, t);
        });
        lattice_normals(out, cells, frames, crossings, first_crossing);
        blurred = edges_to_search(cells, crossings, edge_of, first_crossing, iso_value, blur_cos);
        std::vector<std::uint8_t> wanted(edges, 0);
        for (const std::uint32_t e : blurred) wanted[e] = 1;
        parallel_for_index(edges, [&](std::size_t e) {
            const EdgeSearch s = start_search(e);
            if (!std::isfinite(s.f0) || !std::isfinite(s.f1)) wanted[e] = 1;
        });
        for (std::size_t e = 0; e < edges; ++e) {
            if (wanted[e] != 0) searched.push_back(static_cast<std::uint32_t>(e));
        }
    }
    const std::size_t to_search = searched.size();
    evaluator.expect_stage_points(to_search);
    const std::size_t run_length = limit == 0 ? to_search : limit;

    // Without gradients: per edge, where the field was last evaluated on it
    // and the value there, for the finite differences of edges that need
    // them.
    std::vector<double> last_t;
    std::vector<double> last_f;
    std::vector<std::uint8_t> still_open;
    struct OpenSearch {
        std::uint32_t edge;  // in the run
        EdgeSearch search;
    };
    std::vector<OpenSearch> open;
    for (std::size_t run_first = 0; run_first < to_search; run_first += run_length) {
        const std::size_t run = std::min(run_length, to_search - run_first);
        // Edge e of the run is edge searched[run_first + e].
        const auto edge_at = [&](std::size_t e) { return static_cast<std::size_t>(searched[run_first + e]); };
        const auto finish = [&](const EdgeSearch& s, std::size_t e) {
            out.points[edge_at(e)] = edge_point(s, s.crossing);
            if (!has_gradients) {
                last_t[edge_at(e)] = s.bracket.last_t;
                last_f[edge_at(e)] = s.bracket.f + iso_value;
            }
        };

        // The first point of every edge of the run, in one batch.
        {
            PointBatch batch = evaluator.new_point_batch(run);
            parallel_for_index(run, [&](std::size_t e) {
                const EdgeSearch s = start_search(edge_at(e));
                batch.set(e, edge_point(s, s.bracket.t));
            });
            const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
            if (run_first == 0 && !from_gradients) {
                has_gradients = samples.has_gradients();
            } else if (samples.has_gradients() != has_gradients) {
                throw ValueError("the field returned gradients for some batches and none for others");
            }
            if (!has_gradients && last_t.empty()) {
                last_t.resize(edges);
                last_f.resize(edges);
            }
            still_open.assign(run, 0);
            const bool last_round = kCrossingSearchBatches == 1;
            parallel_for_index(run, [&](std::size_t e) {
                EdgeSearch s = start_search(edge_at(e));
                if (take_sample(s, edge_at(e), samples, e, last_round)) {
                    finish(s, e);
                } else {
                    still_open[e] = 1;
                }
            });
            // The open searches, in edge order, taken up again from the
            // same sample.
            open.clear();
            for (std::size_t e = 0; e < run; ++e) {
                if (still_open[e] == 0) continue;
                EdgeSearch s = start_search(edge_at(e));
                take_sample(s, edge_at(e), samples, e, last_round);
                open.push_back({static_cast<std::uint32_t>(e), s});
            }
        }

        // The other rounds, one batch each over the edges still open.
        for (int round = 1; round < kCrossingSearchBatches && !open.empty(); ++round) {
            const std::size_t m = open.size();
            PointBatch batch = evaluator.new_point_batch(m);
            parallel_for_index(m, [&](std::size_t k) {
                const EdgeSearch& s = open[k].search;
                batch.set(k, edge_point(s, s.bracket.t));
            });
            const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
            if (samples.has_gradients() != has_gradients) {
                throw ValueError("the field returned gradients for some batches and none for others");
            }
            const bool last_round = round + 1 == kCrossingSearchBatches;
            parallel_for_index(m, [&](std::size_t k) {
                OpenSearch& o = open[k];
                if (take_sample(o.search, edge_at(o.edge), samples, k, last_round)) finish(o.search, o.edge);
            });
            std::size_t kept = 0;
            for (std::size_t k = 0; k < m; ++k) {
                if (!open[k].search.bracket.done) open[kept++] = open[k];
            }
            open.resize(kept);
        }
    }
    // The searched edges' normals where the field gave none: from the corner
    // values at their new points.
    if (!has_gradients) {
        lattice_normals(out, cells, frames, crossings, first_crossing,
                        place_from_corners ? std::span<const std::uint32_t>(searched) : std::span<const std::uint32_t>());
    }
    // A field that gave gradients after all (told otherwise) has no
    // differences to take: its searched edges carry its normals.
    if (!has_gradients && !place_from_corners) {
        blurred = edges_to_search(cells, crossings, edge_of, first_crossing, iso_value, blur_cos);
    }
    if (!has_gradients && to_search > 0) {
        // Where the corner values may blur a sharp feature (the normals of
        // one cell's crossings differ by more than half the sharp angle),
        // forward differences from the value already known at the point
        // last evaluated on each of its edges (the crossing, or within the
        // tolerance of it), three stencil points an edge, in pieces that
        // keep each batch within the limit.
        const std::size_t piece_length = limit == 0 ? blurred.size() : std::max<std::size_t>(1, limit / 3);
        std::vector<double> values;
        for (std::size_t piece_first = 0; piece_first < blurred.size(); piece_first += piece_length) {
            const std::size_t piece = std::min(piece_length, blurred.size() - piece_first);
            values.resize(piece);
            for (std::size_t k = 0; k < piece; ++k) values[k] = last_f[blurred[piece_first + k]];
            const std::vector<Vector3> gradients = forward_gradients(
                evaluator, piece,
                [&](std::size_t k) {
                    const std::uint32_t e = blurred[piece_first + k];
                    const auto [p0, p1] = edge_corners(first_crossing[e]);
                    return point_on_edge(p0, p1, last_t[e]);
                },
                values, fd_step);
            parallel_for_index(piece, [&](std::size_t k) {
                const std::uint32_t e = blurred[piece_first + k];
                out.normals[e] = unit_or_up(gradients[k]);
                out.slopes[e] = length(gradients[k]);
            });
        }
    }
    out.field_gradients = has_gradients;
    if (beside.valid()) beside.get();
    out.edge_of = std::move(edge_of);
    return out;
}

}  // namespace voxtrel
