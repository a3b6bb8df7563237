#include "dc/simplify.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <functional>
#include <tuple>
#include <unordered_map>

#include "octree/lattice.hpp"
#include "support/flat_hash.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

VertexPlanes collect_vertex_planes(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                   std::span<const std::size_t> crossing_offsets,
                                   std::span<const EdgeCrossing> crossings, RefinedCrossings& refined) {
    if (crossing_offsets.size() != cells.size() + 1 || refined.crossing_count() != crossings.size()) {
        throw InternalFailure("crossing lists do not match the cells");
    }
    if (refined.points.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw InternalFailure("too many crossing points for 32-bit plane indices");
    }
    VertexPlanes planes;
    const std::size_t slot_count = slots.slot_count;
    std::vector<std::uint32_t> counts(slot_count, 0);
    // Each cell writes only its own slots.
    parallel_for_index(cells.size(), [&](std::size_t i) {
        for (std::size_t k = crossing_offsets[i]; k < crossing_offsets[i + 1]; ++k) {
            ++counts[slots.first_slot[i] + crossings[k].component];
        }
    });
    planes.offsets.resize(slot_count + 1);
    planes.offsets[0] = 0;
    for (std::size_t s = 0; s < slot_count; ++s) planes.offsets[s + 1] = planes.offsets[s] + counts[s];
    planes.entries.resize(planes.offsets[slot_count]);
    parallel_for_index(cells.size(), [&](std::size_t i) {
        std::uint64_t cursor[12];
        const std::uint8_t count = slots.vertex_count(i);
        for (std::uint8_t c = 0; c < count && c < 12; ++c) cursor[c] = planes.offsets[slots.first_slot[i] + c];
        for (std::size_t k = crossing_offsets[i]; k < crossing_offsets[i + 1]; ++k) {
            const std::uint8_t c = crossings[k].component;
            if (c >= count || c >= 12) throw InternalFailure("crossing component out of range");
            planes.entries[cursor[c]++] = static_cast<std::uint32_t>(refined.index(k));
        }
    });
    planes.points = std::move(refined.points);
    planes.normals = std::move(refined.normals);
    return planes;
}

std::vector<LatticeCell> vertex_lattice_cells(const std::vector<SurfaceCell>& cells,
                                              std::span<const std::uint32_t> cell_of_vertex,
                                              std::uint8_t lattice_depth) {
    std::vector<LatticeCell> out(cell_of_vertex.size());
    parallel_for_index(out.size(), [&](std::size_t v) {
        const CellCoord& a = cells[cell_of_vertex[v]].address;
        const int shift = a.depth <= lattice_depth ? lattice_depth - a.depth : 0;
        out[v] = {a.x << shift, a.y << shift, a.z << shift};
    });
    return out;
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Weight of the squared distance from the cluster's centroid in the choice
// of the representative: among vertices that fit the planes equally well
// (a flat patch), the central one, which gives the fan its best shape.
constexpr double kCentreWeight = 1e-3;
// Distances below this fraction of a finest cell are rounding: a zero
// tolerance still merges what is flat to the last bits.
constexpr double kRounding = 1e-9;
// How many of a cluster's vertices, best first, are tried as its representative.
constexpr std::size_t kTries = 4;
// Clusters of up to this many vertices search their own vertices and their
// neighbours' for the one nearest a sample point.
constexpr std::size_t kSmallCluster = 32;
// A new triangle whose normal makes more than about 105 degrees with the
// crossing plane under it is folded against the field. (At a crease the
// plane found can be the other side's, at 90 degrees to a good triangle.)
constexpr double kAgainstField = -0.25;
// Planes of one vertex further apart than this (about 25 degrees) mark a crease.
constexpr double kCreaseCos = 0.9;
// Joining neighbours after the blocks: sample spacing on a new fan triangle,
// in finest cells; the factor on its estimated distance (the bent tangent
// planes read a few parts in a thousand short over fans tens of cells
// across: the torus at a tenth of a cell measured 0.1001 without it); the
// sweeps over the mesh's edges; and the level recorded for a representative
// so made.
constexpr double kJoinSpacing = 2.0;
constexpr double kJoinMargin = 1.02;
constexpr double kJoinGrid = 4.0;
// Parts of the finest mesh spanning fewer finest cells than this each way
// are left as they are: the door judges such specks by their normals and
// volume (dropping those turned over or enclosing nothing), and must find
// them as in the finest mesh, so that both keep the same parts.
constexpr std::uint32_t kSpeckCells = 8;
constexpr std::int64_t kSpeckRing = 2;
constexpr int kJoinSweeps = 8;
constexpr int kJoinLevel = kSimplifyLevels + 1;

// With VOXTREL_SIMPLIFY_TIMES set, the seconds of each phase go to stderr.
class PhaseClock {
public:
    PhaseClock() : on_(std::getenv("VOXTREL_SIMPLIFY_TIMES") != nullptr), last_(std::chrono::steady_clock::now()) {}
    void lap(const char* name) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(stderr, "simplify %-16s %8.3f s\n", name, std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

private:
    bool on_;
    std::chrono::steady_clock::time_point last_;
};

Vector3 add(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3 scaled(const Vector3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
// a + (b - a) * t
Vector3 lerp(const Vector3& a, const Vector3& b, double t) {
    return {(b.x - a.x) * t + a.x, (b.y - a.y) * t + a.y, (b.z - a.z) * t + a.z};
}
Vector3 barycentric(const Vector3& a, const Vector3& b, const Vector3& c, double wa, double wb, double wc) {
    return {a.x * wa + b.x * wb + c.x * wc, a.y * wa + b.y * wb + c.y * wc, a.z * wa + b.z * wb + c.z * wc};
}

// Squared distance from p to the triangle abc (closest point by regions).
double squared_distance_to_triangle(const Vector3& p, const Vector3& a, const Vector3& b, const Vector3& c) {
    const Vector3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return dot(ap, ap);
    const Vector3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return dot(bp, bp);
    const auto squared_to = [&p](const Vector3& q) {
        const Vector3 e = p - q;
        return dot(e, e);
    };
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return squared_to(lerp(a, b, d1 / (d1 - d3)));
    const Vector3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return dot(cp, cp);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return squared_to(lerp(a, c, d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        return squared_to(lerp(b, c, (d4 - d3) / ((d4 - d3) + (d5 - d6))));
    }
    const double denom = 1.0 / (va + vb + vc);
    const double v = vb * denom, w = vc * denom;
    return squared_to(add(a, add(scaled(ab, v), scaled(ac, w))));
}

// --- triangles that meet beyond their shared corners ------------------------------
//
// A merge must not fold its fan through the triangles around it: two
// triangles meet where they should not when they have a point in common
// other than their shared corners. Distances below `eps` count as zero.

// Two triangles that share an edge fold onto each other when their normals
// make more than this (about 178 degrees).
constexpr double kFoldCos = -0.9994;

struct Corners {
    Vector3 p[3];
    std::uint64_t id[3];
    Vector3 lo, hi;  // bounding box
};

Corners corners_of(const Vector3& a, const Vector3& b, const Vector3& c, std::uint64_t ia, std::uint64_t ib,
                   std::uint64_t ic) {
    return {{a, b, c},
            {ia, ib, ic},
            {std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})},
            {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})}};
}

bool boxes_apart(const Corners& A, const Corners& B, double eps) {
    return A.lo.x > B.hi.x + eps || B.lo.x > A.hi.x + eps || A.lo.y > B.hi.y + eps || B.lo.y > A.hi.y + eps ||
           A.lo.z > B.hi.z + eps || B.lo.z > A.hi.z + eps;
}

// Segment pq meets triangle abc (unit normal n, corners in order) away from
// its boundary's touching points: a crossing of the plane inside or on the
// triangle, or, in its plane, a part of pq strictly inside it.
bool segment_meets_triangle(const Vector3& p, const Vector3& q, const Vector3& a, const Vector3& b, const Vector3& c,
                            const Vector3& n, double eps) {
    const double dp = dot(n, p - a), dq = dot(n, q - a);
    if ((dp > eps && dq > eps) || (dp < -eps && dq < -eps)) return false;
    const Vector3 corner[3] = {a, b, c};
    // Signed distance of x from the line of edge k, positive inside.
    const auto side = [&](const Vector3& x, int k) {
        const Vector3& u = corner[k];
        const Vector3& w = corner[(k + 1) % 3];
        const Vector3 e = w - u;
        const double len = length(e);
        return len > 0.0 ? dot(cross(e, x - u), n) / len : 0.0;
    };
    if (std::fabs(dp) <= eps && std::fabs(dq) <= eps) {
        // In the plane: the part of pq strictly inside all three edges'
        // lines, clipped edge by edge, is not empty.
        double lo = 0.0, hi = 1.0;
        for (int k = 0; k < 3 && lo < hi; ++k) {
            const double sp = side(p, k), sq = side(q, k);
            if (sp == sq) {
                if (!(sp > eps)) return false;
                continue;
            }
            const double t = (sp - eps) / (sp - sq);
            if (sq < sp) {
                hi = std::min(hi, t);
            } else {
                lo = std::max(lo, t);
            }
        }
        return lo < hi;
    }
    const double t = std::fabs(dp - dq) > 0.0 ? std::clamp(dp / (dp - dq), 0.0, 1.0) : 0.0;
    const Vector3 x = lerp(p, q, t);
    return side(x, 0) >= -eps && side(x, 1) >= -eps && side(x, 2) >= -eps;
}

// Direction d from the apex s lies strictly inside the angle of triangle
// (s, u, w) at s, in its plane (unit normal n).
bool inside_angle(const Vector3& s, const Vector3& u, const Vector3& w, const Vector3& d, const Vector3& n,
                  double eps) {
    if (std::fabs(dot(n, d)) > eps) return false;
    const Vector3 du = u - s, dw = w - s;
    const double lu = length(du), lw = length(dw), ld = length(d);
    if (!(lu > 0.0 && lw > 0.0 && ld > 0.0)) return false;
    return dot(cross(du, d), n) / (lu * ld) > 1e-9 && dot(cross(d, dw), n) / (lw * ld) > 1e-9;
}

// Triangles A and B (with their unit normals) have a point in common other
// than their shared corners (matched by id).
bool triangles_meet(const Corners& A, const Vector3& na, const Corners& B, const Vector3& nb, double eps) {
    int shared = 0, ka = -1, kb = -1;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (A.id[i] == B.id[j]) {
                ++shared;
                ka = i;
                kb = j;
            }
        }
    }
    if (shared >= 3) return true;
    if (shared == 2) return dot(na, nb) < kFoldCos;
    if (shared == 1) {
        // Rotate each so that the shared corner comes first.
        const Vector3& s = A.p[ka];
        const Vector3 &a1 = A.p[(ka + 1) % 3], &a2 = A.p[(ka + 2) % 3];
        const Vector3 &b1 = B.p[(kb + 1) % 3], &b2 = B.p[(kb + 2) % 3];
        if (segment_meets_triangle(a1, a2, s, b1, b2, nb, eps)) return true;
        if (segment_meets_triangle(b1, b2, s, a1, a2, na, eps)) return true;
        // An edge through s that runs on into the other triangle.
        for (const Vector3* d : {&a1, &a2}) {
            if (inside_angle(s, b1, b2, *d - s, nb, eps)) return true;
        }
        for (const Vector3* d : {&b1, &b2}) {
            if (inside_angle(s, a1, a2, *d - s, na, eps)) return true;
        }
        return false;
    }
    if (boxes_apart(A, B, eps)) return false;
    for (int k = 0; k < 3; ++k) {
        if (segment_meets_triangle(A.p[k], A.p[(k + 1) % 3], B.p[0], B.p[1], B.p[2], nb, eps)) return true;
        if (segment_meets_triangle(B.p[k], B.p[(k + 1) % 3], A.p[0], A.p[1], A.p[2], na, eps)) return true;
    }
    return false;
}

struct Sorted {
    std::uint64_t block;  // coordinates above the largest block, packed
    std::uint32_t low;    // interleaved bits below it
    std::uint32_t vertex;
    friend bool operator<(const Sorted& a, const Sorted& b) {
        return std::tie(a.block, a.low, a.vertex) < std::tie(b.block, b.low, b.vertex);
    }
};

// The interleaved low kSimplifyLevels bits of the three coordinates, most
// significant level first, so that every block of every level is a run.
std::uint32_t interleave_low(const LatticeCell& c) {
    std::uint32_t code = 0;
    for (int bit = kSimplifyLevels - 1; bit >= 0; --bit) {
        code = (code << 3) | (((c[0] >> bit) & 1u) << 2) | (((c[1] >> bit) & 1u) << 1) | ((c[2] >> bit) & 1u);
    }
    return code;
}

struct BlockScratch {
    std::vector<std::uint32_t> parent, root_of, clusters, bucket_start, by_root, cursor, members, star, link_members, pool;
    std::vector<std::pair<std::size_t, std::size_t>> link_ranges;
    std::vector<std::pair<std::uint32_t, double>> fan;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> old_edges, link;
    std::vector<std::pair<double, std::uint32_t>> ranked;
    std::vector<std::pair<std::uint32_t, int>> fan_corners;
    std::vector<std::uint32_t> around;
    std::vector<std::pair<Corners, Vector3>> fan_shape, around_shape;
    std::vector<std::uint8_t> fan_new;
    std::vector<std::uint32_t> far;
};

struct Run {
    std::uint32_t begin;
    std::uint32_t end;
};

class Simplifier {
public:
    Simplifier(std::span<const Vector3> positions, std::span<const Triangle> triangles, const VertexPlanes& planes,
               std::span<const LatticeCell> cells, const CellFrame& lattice, double tolerance)
        : p_(positions), tris_(triangles), planes_(planes), cells_(cells), lattice_(lattice),
          tolerance_(std::max(tolerance, kRounding * lattice.edge)) {}

    SimplifyCounts run();
    // The current vertex of each finest vertex.
    const std::vector<std::uint32_t>& representatives() const { return rep_; }

private:
    void sort_vertices();
    void index_triangles();
    void find_blocks();
    void initial_errors();
    // Works one block of `level`; returns merges and refusals.
    std::pair<std::uint32_t, std::uint32_t> work_block(int level, const Run& block);
    // The representative that the cluster scratch.members (joining `count`
    // live clusters: those whose current vertex passes in_cluster) may take
    // as one merge, or kNone. Triangles around the fan with a corner failing
    // near_block are left out of the fold test. Joining clusters of any
    // shape, a fan is sampled on a lattice as fine as its size asks.
    template <class InCluster, class NearBlock>
    std::uint32_t choose(BlockScratch& scratch, std::uint32_t count, const InCluster& in_cluster,
                         const NearBlock& near_block, bool joining) const;
    // Takes the merge choose() found: every member points at `chosen`.
    void commit(const BlockScratch& scratch, std::uint32_t chosen, int level);
    // After the blocks: neighbouring clusters joined two at a time wherever
    // they lie, shortest edges first; returns the merges.
    std::uint64_t join_neighbours();
    // Marks the vertices of the specks (kSpeckCells) and of the surface
    // around them (kSpeckRing) frozen and in speck_.
    void keep_specks();
    std::vector<std::uint8_t> speck_;
    // The joining pass's index of the current triangles (finest ids) by the
    // cells of a grid kJoinGrid finest cells wide that their boxes overlap.
    // A triangle is filed again each time its form changes; entries of
    // older forms stay and are skipped when their boxes are apart.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> grid_;
    template <class Visit>
    void grid_cells(const Vector3& lo, const Vector3& hi, const Visit& visit) const;
    void file_triangle(std::uint32_t t);
    // Triangle a (unit normal na) meets a current triangle outside `star`
    // (sorted finest ids) beyond their shared corners.
    bool meets_near(const Corners& a, const Vector3& na, const std::vector<std::uint32_t>& star,
                    std::vector<std::uint32_t>& found) const;
    bool meets_triangle(const Corners& a, const Vector3& na, std::uint32_t t, const std::vector<std::uint32_t>& star,
                        double eps) const;
    mutable std::uint32_t found_stamp_ = 0;
    // fan_error, and the triangle's points on a lattice of about two finest
    // cells' spacing that are not on edge xy.
    // Sampling stops once the error exceeds `limit`.
    double dense_fan_error(const Vector3& r, const Vector3& x, const Vector3& y, Vector3* normal, double limit) const;

    Triangle current(std::uint32_t t) const {
        return {rep_[tris_[t][0]], rep_[tris_[t][1]], rep_[tris_[t][2]]};
    }
    static bool degenerate(const Triangle& t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }
    // The members of the cluster whose representative is r, appended to out.
    void index_cells();
    // The members of the cluster whose representative is r, appended to out.
    void members_of(std::uint32_t r, std::vector<std::uint32_t>& out) const;
    // plane_distance with the nearest vertex searched in `pool` alone.
    double pool_plane_distance(const Vector3& s, std::span<const std::uint32_t> pool, Vector3* normal) const;
    // The distance from s to the nearest of the crossing planes of the finest
    // vertex nearest to s in the 8 finest cells around s (and in normal the
    // unit normal of the plane whose crossing point is nearest to s);
    // infinite when those cells hold no vertex.
    double plane_distance(const Vector3& s, Vector3* normal) const;
    double plane_distance(const Vector3& s) const { return plane_distance(s, nullptr); }
    // The same against the planes of vertex v, at squared distance dd from s.
    double vertex_plane_distance(const Vector3& s, std::uint32_t v, double dd, Vector3* normal) const;
    // The largest estimated distance over the samples of triangle rxy that
    // do not lie on its edge xy (edge rx at a quarter, half, three quarters;
    // three inside), and the plane normal under its first inside sample.
    // With a pool, its vertices are the ones searched.
    double fan_error(const Vector3& r, const Vector3& x, const Vector3& y, Vector3* normal,
                     std::span<const std::uint32_t> pool = {}) const;

    std::span<const Vector3> p_;
    std::span<const Triangle> tris_;
    const VertexPlanes& planes_;
    std::span<const LatticeCell> cells_;
    CellFrame lattice_;  // origin and edge of the finest cells
    double tolerance_;
    std::vector<Vector3> unit_normals_;  // the planes' normals, of unit length
    // Per vertex: smooth, or two of its planes meet at more than the crease angle.
    static constexpr std::uint8_t kSmooth = 0, kConvex = 1, kConcave = 2;
    std::vector<std::uint8_t> crease_;
    std::vector<double> curvature_;  // per vertex: the largest turn of its planes' normals per unit length
    // Finest cell (packed coordinates) -> its first place in order_.
    FlatMap<std::uint64_t, std::uint32_t, std::hash<std::uint64_t>> cell_places_;
    template <class Visit>
    void for_each_in_cell(std::int64_t x, std::int64_t y, std::int64_t z, Visit&& visit) const;

    std::vector<std::uint32_t> order_;   // vertices by block
    std::vector<std::uint32_t> pos_of_;  // vertex -> place in order_
    std::vector<std::uint64_t> tri_offsets_;
    std::vector<std::uint32_t> tri_list_;  // vertex -> finest triangles
    std::array<std::vector<Run>, kSimplifyLevels + 1> blocks_;
    std::array<std::vector<std::uint32_t>, kSimplifyLevels + 1> block_of_pos_;
    std::vector<std::uint32_t> rep_;
    std::vector<std::uint8_t> live_;
    std::vector<std::uint8_t> level_;  // level at which a representative's cluster was made
    std::vector<double> error_;        // per finest triangle: estimate for its current form
    // Per representative made by a merge: its fan, the finest triangles whose
    // current form has it as a corner (or, once a neighbour's merge removed
    // them, none: those have collapsed). A vertex never chosen has its own.
    std::vector<std::vector<std::uint32_t>> fan_of_;
    std::span<const std::uint32_t> fan_list(std::uint32_t r) const {
        if (level_[r] == 0) return {tri_list_.data() + tri_offsets_[r], tri_list_.data() + tri_offsets_[r + 1]};
        return fan_of_[r];
    }
};

void Simplifier::sort_vertices() {
    const std::size_t n = p_.size();
    std::vector<Sorted> keys(n);
    parallel_for_index(n, [&](std::size_t v) {
        const LatticeCell& c = cells_[v];
        const std::uint64_t bx = c[0] >> kSimplifyLevels, by = c[1] >> kSimplifyLevels, bz = c[2] >> kSimplifyLevels;
        keys[v] = {(bx << 42) | (by << 21) | bz, interleave_low(c), static_cast<std::uint32_t>(v)};
    });
    std::sort(keys.begin(), keys.end());
    order_.resize(n);
    pos_of_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        order_[i] = keys[i].vertex;
        pos_of_[keys[i].vertex] = static_cast<std::uint32_t>(i);
    }
}

void Simplifier::index_triangles() {
    const std::size_t n = p_.size();
    std::vector<std::uint32_t> counts(n + 1, 0);
    for (const Triangle& t : tris_) {
        for (int k = 0; k < 3; ++k) ++counts[t[k]];
    }
    tri_offsets_.assign(n + 1, 0);
    for (std::size_t v = 0; v < n; ++v) tri_offsets_[v + 1] = tri_offsets_[v] + counts[v];
    tri_list_.resize(tri_offsets_[n]);
    std::vector<std::uint64_t> cursor(tri_offsets_.begin(), tri_offsets_.end() - 1);
    for (std::size_t t = 0; t < tris_.size(); ++t) {
        for (int k = 0; k < 3; ++k) tri_list_[cursor[tris_[t][k]]++] = static_cast<std::uint32_t>(t);
    }
}

void Simplifier::find_blocks() {
    const std::size_t n = order_.size();
    for (int level = 1; level <= kSimplifyLevels; ++level) {
        std::vector<Run>& runs = blocks_[level];
        std::vector<std::uint32_t>& of = block_of_pos_[level];
        of.resize(n);
        const auto key = [&](std::uint32_t v) {
            const LatticeCell& c = cells_[v];
            return std::array<std::uint32_t, 3>{c[0] >> level, c[1] >> level, c[2] >> level};
        };
        std::size_t i = 0;
        while (i < n) {
            std::size_t j = i + 1;
            const auto k = key(order_[i]);
            while (j < n && key(order_[j]) == k) ++j;
            for (std::size_t q = i; q < j; ++q) of[q] = static_cast<std::uint32_t>(runs.size());
            runs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
            i = j;
        }
    }
}

std::uint64_t pack_cell(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return (x << 42) | (y << 21) | z; }

void Simplifier::index_cells() {
    cell_places_.reserve(order_.size());
    for (std::uint32_t q = 0; q < order_.size(); ++q) {
        const LatticeCell& c = cells_[order_[q]];
        cell_places_.try_emplace(pack_cell(c[0], c[1], c[2]), q);
    }
}

// Calls visit with every vertex whose finest cell is (x, y, z): the run of
// order_ that starts at the cell's place.
template <class Visit>
void Simplifier::for_each_in_cell(std::int64_t x, std::int64_t y, std::int64_t z, Visit&& visit) const {
    if (x < 0 || y < 0 || z < 0) return;
    const auto it = cell_places_.find(
        pack_cell(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), static_cast<std::uint64_t>(z)));
    if (it == cell_places_.end()) return;
    const LatticeCell& cell = cells_[order_[it->second]];
    for (std::uint32_t q = it->second; q < order_.size(); ++q) {
        const LatticeCell& other = cells_[order_[q]];
        if (other[0] != cell[0] || other[1] != cell[1] || other[2] != cell[2]) break;
        visit(order_[q]);
    }
}

double Simplifier::plane_distance(const Vector3& s, Vector3* normal) const {
    const double inv = 1.0 / lattice_.edge;
    // The eight cells around the lattice point nearest to s hold every
    // vertex within half a cell of it.
    const double fx = std::floor((s.x - lattice_.origin.x) * inv - 0.5);
    const double fy = std::floor((s.y - lattice_.origin.y) * inv - 0.5);
    const double fz = std::floor((s.z - lattice_.origin.z) * inv - 0.5);
    constexpr double kLimit = static_cast<double>(1u << 21);
    std::uint32_t nearest = kNone;
    double best = std::numeric_limits<double>::infinity();
    if (fx >= -1.0 && fy >= -1.0 && fz >= -1.0 && fx <= kLimit && fy <= kLimit && fz <= kLimit) {
        const auto cx = static_cast<std::int64_t>(fx), cy = static_cast<std::int64_t>(fy),
                   cz = static_cast<std::int64_t>(fz);
        for (std::int64_t dx = 0; dx <= 1; ++dx) {
            for (std::int64_t dy = 0; dy <= 1; ++dy) {
                for (std::int64_t dz = 0; dz <= 1; ++dz) {
                    for_each_in_cell(cx + dx, cy + dy, cz + dz, [&](std::uint32_t v) {
                        const Vector3 d = s - p_[v];
                        const double dd = dot(d, d);
                        if (dd < best) {
                            best = dd;
                            nearest = v;
                        }
                    });
                }
            }
        }
    }
    if (normal != nullptr) *normal = Vector3{};
    if (nearest == kNone) return std::numeric_limits<double>::infinity();
    return vertex_plane_distance(s, nearest, best, normal);
}

double Simplifier::vertex_plane_distance(const Vector3& s, std::uint32_t nearest, double best, Vector3* normal) const {
    if (normal != nullptr) *normal = Vector3{};
    // On a smooth patch, the plane whose crossing point is nearest to s. At
    // a crease the surface is the boundary of the intersection of the
    // vertex's half-spaces (convex) or of their union (concave): the largest
    // or least of the signed plane distances.
    double best_plane = std::numeric_limits<double>::infinity();
    double nearest_plane = std::sqrt(best);  // no plane: the vertex itself
    double largest = -std::numeric_limits<double>::infinity();
    double least = std::numeric_limits<double>::infinity();
    for (std::uint64_t e = planes_.offsets[nearest]; e < planes_.offsets[nearest + 1]; ++e) {
        const std::uint32_t k = planes_.entries[e];
        const Vector3 d = s - planes_.points[k];
        const double signed_distance = dot(unit_normals_[k], d);
        largest = std::max(largest, signed_distance);
        least = std::min(least, signed_distance);
        const double dd = dot(d, d);
        if (dd < best_plane) {
            best_plane = dd;
            // The surface bends away from its tangent plane by about half the
            // curvature times the squared distance along it.
            const double along = std::max(dd - signed_distance * signed_distance, 0.0);
            nearest_plane = std::fabs(signed_distance) + 0.5 * curvature_[nearest] * along;
            if (normal != nullptr) *normal = unit_normals_[k];
        }
    }
    if (crease_[nearest] == kConvex) return std::fabs(largest);
    if (crease_[nearest] == kConcave) return std::fabs(least);
    return nearest_plane;
}

void Simplifier::members_of(std::uint32_t r, std::vector<std::uint32_t>& out) const {
    const int level = level_[r];
    if (level == 0) {
        out.push_back(r);
        return;
    }
    const Run& run = blocks_[level][block_of_pos_[level][pos_of_[r]]];
    for (std::uint32_t q = run.begin; q < run.end; ++q) {
        if (rep_[order_[q]] == r) out.push_back(order_[q]);
    }
}

double Simplifier::pool_plane_distance(const Vector3& s, std::span<const std::uint32_t> pool, Vector3* normal) const {
    std::uint32_t nearest = pool[0];
    double best = std::numeric_limits<double>::infinity();
    for (const std::uint32_t v : pool) {
        const Vector3 d = s - p_[v];
        if (dot(d, d) < best) {
            best = dot(d, d);
            nearest = v;
        }
    }
    return vertex_plane_distance(s, nearest, best, normal);
}

double Simplifier::fan_error(const Vector3& r, const Vector3& x, const Vector3& y, Vector3* normal,
                             std::span<const std::uint32_t> pool) const {
    const auto distance = [&](const Vector3& s, Vector3* n) {
        return pool.empty() ? plane_distance(s, n) : pool_plane_distance(s, pool, n);
    };
    constexpr double kHigh = 2.0 / 3.0, kLow = 1.0 / 6.0;
    double worst = distance(barycentric(r, x, y, kHigh, kLow, kLow), normal);
    worst = std::max(worst, distance(barycentric(r, x, y, kLow, kHigh, kLow), nullptr));
    worst = std::max(worst, distance(barycentric(r, x, y, kLow, kLow, kHigh), nullptr));
    for (const double t : {0.25, 0.5, 0.75}) worst = std::max(worst, distance(lerp(r, x, t), nullptr));
    return worst;
}

double Simplifier::dense_fan_error(const Vector3& r, const Vector3& x, const Vector3& y, Vector3* normal,
                                   double limit) const {
    double worst = fan_error(r, x, y, normal);
    const double longest = std::max({length(x - r), length(y - r), length(y - x)});
    const int steps = static_cast<int>(std::min(64.0, std::ceil(longest / (kJoinSpacing * lattice_.edge))));
    if (steps < 2) return worst;
    const double inv = 1.0 / steps;
    // Weights (i, j, k) / steps on r, x, y with i > 0: edge xy is the fan's
    // rim, measured with the triangle it belonged to.
    for (int i = 1; i <= steps && worst <= limit; ++i) {
        for (int j = 0; j <= steps - i; ++j) {
            const int k = steps - i - j;
            worst = std::max(worst, plane_distance(barycentric(r, x, y, i * inv, j * inv, k * inv)));
        }
    }
    return worst;
}

void Simplifier::initial_errors() {
    // A finest triangle lies within its corners' cells: its samples are
    // measured against the planes of the corner nearest to each.
    error_.resize(tris_.size());
    parallel_for_index(tris_.size(), [&](std::size_t t) {
        const Triangle& tri = tris_[t];
        const Vector3 corner[3] = {p_[tri[0]], p_[tri[1]], p_[tri[2]]};
        const auto distance = [&](const Vector3& s) {
            int k = 0;
            double best = std::numeric_limits<double>::infinity();
            for (int j = 0; j < 3; ++j) {
                const Vector3 d = s - corner[j];
                if (dot(d, d) < best) {
                    best = dot(d, d);
                    k = j;
                }
            }
            return vertex_plane_distance(s, static_cast<std::uint32_t>(tri[k]), best, nullptr);
        };
        // Its edge midpoints and centroid: it is at most a cell across.
        constexpr double kThird = 1.0 / 3.0;
        double worst = distance(barycentric(corner[0], corner[1], corner[2], kThird, kThird, kThird));
        for (int e = 0; e < 3; ++e) worst = std::max(worst, distance(lerp(corner[e], corner[(e + 1) % 3], 0.5)));
        error_[t] = worst;
    });
}

std::pair<std::uint32_t, std::uint32_t> Simplifier::work_block(int level, const Run& block) {
    const std::uint32_t b = block.begin, size = block.end - block.begin;
    const auto inside = [&](std::uint32_t v) { return pos_of_[v] >= b && pos_of_[v] < block.end; };
    // Union-find over the places of the block's representatives.
    // Lists kept per thread between blocks, so that their memory is reused.
    thread_local BlockScratch scratch;
    std::vector<std::uint32_t>& parent = scratch.parent;
    parent.resize(size);
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    const auto unite = [&](std::uint32_t x, std::uint32_t y) {
        x = find(x);
        y = find(y);
        if (x != y) parent[std::max(x, y)] = std::min(x, y);  // the earliest place roots
    };
    for (std::uint32_t q = b; q < block.end; ++q) {
        const std::uint32_t v = order_[q];
        for (std::uint64_t k = tri_offsets_[v]; k < tri_offsets_[v + 1]; ++k) {
            const Triangle t = current(tri_list_[k]);
            if (degenerate(t)) continue;
            for (int e = 0; e < 3; ++e) {
                const auto u = static_cast<std::uint32_t>(t[e]), w = static_cast<std::uint32_t>(t[(e + 1) % 3]);
                if (inside(u) && inside(w) && live_[u] && live_[w]) unite(pos_of_[u] - b, pos_of_[w] - b);
            }
        }
    }
    // Every place's root (that of its vertex's representative), and the
    // places grouped by root in block order. Frozen representatives were
    // joined to nothing, so they are roots of their own and stay as they are.
    std::vector<std::uint32_t>& root_of = scratch.root_of;
    std::vector<std::uint32_t>& clusters = scratch.clusters;
    std::vector<std::uint32_t>& bucket_start = scratch.bucket_start;
    std::vector<std::uint32_t>& by_root = scratch.by_root;
    root_of.resize(size);
    clusters.assign(size, 0);
    bucket_start.assign(size + 1, 0);
    for (std::uint32_t q = b; q < block.end; ++q) {
        const std::uint32_t v = order_[q];
        const std::uint32_t root = find(pos_of_[rep_[v]] - b);
        root_of[q - b] = root;
        ++bucket_start[root + 1];
        if (rep_[v] == v && live_[v]) ++clusters[root];
    }
    for (std::uint32_t i = 0; i < size; ++i) bucket_start[i + 1] += bucket_start[i];
    by_root.resize(size);
    {
        std::vector<std::uint32_t>& cursor = scratch.cursor;
        cursor.assign(bucket_start.begin(), bucket_start.end() - 1);
        for (std::uint32_t q = b; q < block.end; ++q) by_root[cursor[root_of[q - b]]++] = order_[q];
    }
    std::uint32_t merges = 0, refusals = 0;
    std::vector<std::uint32_t>& members = scratch.members;
    const LatticeCell& home = cells_[order_[b]];
    // Triangles reaching into a block two blocks away are left out of the
    // fold test: blocks of this round may be changing them.
    const auto near_block = [&](std::uint32_t v) {
        for (int k = 0; k < 3; ++k) {
            const std::int64_t d = static_cast<std::int64_t>(cells_[v][k] >> level) -
                                   static_cast<std::int64_t>(home[k] >> level);
            if (d < -1 || d > 1) return false;
        }
        return true;
    };
    for (std::uint32_t root = 0; root < size; ++root) {
        // Two live clusters or more joined: one merge offered.
        if (clusters[root] < 2) continue;
        const auto in_cluster = [&](std::uint64_t v) {
            return inside(static_cast<std::uint32_t>(v)) && root_of[pos_of_[v] - b] == root;
        };
        members.assign(by_root.begin() + bucket_start[root], by_root.begin() + bucket_start[root + 1]);
        const std::uint32_t chosen = choose(scratch, clusters[root], in_cluster, near_block, false);
        if (chosen == kNone) {
            for (const std::uint32_t v : members) {
                if (rep_[v] == v) live_[v] = 0;
            }
            ++refusals;
            continue;
        }
        commit(scratch, chosen, level);
        ++merges;
    }
    return {merges, refusals};
}

template <class InCluster, class NearBlock>
std::uint32_t Simplifier::choose(BlockScratch& scratch, std::uint32_t count, const InCluster& in_cluster,
                                 const NearBlock& near_block, bool joining) const {
    std::vector<std::uint32_t>& members = scratch.members;
    std::vector<std::uint32_t>& star = scratch.star;
    std::vector<std::uint32_t>& link_members = scratch.link_members;
    std::vector<std::uint32_t>& pool = scratch.pool;
    std::vector<std::pair<std::size_t, std::size_t>>& link_ranges = scratch.link_ranges;
    std::vector<std::pair<std::uint32_t, double>>& fan = scratch.fan;
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& old_edges = scratch.old_edges;
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& link = scratch.link;
    std::vector<std::pair<double, std::uint32_t>>& ranked = scratch.ranked;
    std::vector<std::pair<std::uint32_t, int>>& fan_corners = scratch.fan_corners;
    std::vector<std::uint32_t>& around = scratch.around;
    std::vector<std::pair<Corners, Vector3>>& fan_shape = scratch.fan_shape;
    std::vector<std::pair<Corners, Vector3>>& around_shape = scratch.around_shape;
    std::vector<std::uint8_t>& fan_new = scratch.fan_new;
    // The representative: least mean squared plane distance (planes summed
    // about the centroid), ties to the centre and then to the earlier place.
    Vector3 centroid{};
    for (const std::uint32_t v : members) centroid = add(centroid, p_[v]);
    centroid = scaled(centroid, 1.0 / static_cast<double>(members.size()));
    std::array<double, 6> qa{};
    std::array<double, 3> qb{};
    double qc = 0.0, plane_count = 0.0;
    for (const std::uint32_t v : members) {
        for (std::uint64_t e = planes_.offsets[v]; e < planes_.offsets[v + 1]; ++e) {
            const std::uint32_t k = planes_.entries[e];
            const Vector3& n = unit_normals_[k];
            const double d = dot(n, planes_.points[k] - centroid);
            qa[0] += n.x * n.x; qa[1] += n.x * n.y; qa[2] += n.x * n.z;
            qa[3] += n.y * n.y; qa[4] += n.y * n.z; qa[5] += n.z * n.z;
            qb[0] += n.x * d; qb[1] += n.y * d; qb[2] += n.z * d;
            qc += d * d;
            plane_count += 1.0;
        }
    }
    ranked.clear();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Vector3 x = p_[members[i]] - centroid;
        const double quad = x.x * (qa[0] * x.x + qa[1] * x.y + qa[2] * x.z) +
                            x.y * (qa[1] * x.x + qa[3] * x.y + qa[4] * x.z) +
                            x.z * (qa[2] * x.x + qa[4] * x.y + qa[5] * x.z);
        const double error = (quad - 2.0 * (qb[0] * x.x + qb[1] * x.y + qb[2] * x.z) + qc) /
                             std::max(plane_count, 1.0);
        ranked.emplace_back(error + kCentreWeight * dot(x, x), static_cast<std::uint32_t>(i));
    }
    const std::size_t tries = std::min(ranked.size(), kTries);
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(tries), ranked.end());
    // The star: the finest triangles around the members, in their current form.
    // Every finest triangle at a member has its representative (a member
    // too) as a corner now, or has collapsed: the representatives' fans.
    star.clear();
    for (const std::uint32_t v : members) {
        if (rep_[v] != v) continue;
        for (const std::uint32_t t : fan_list(v)) star.push_back(t);
    }
    std::sort(star.begin(), star.end());
    star.erase(std::unique(star.begin(), star.end()), star.end());
    std::int64_t removed_faces = 0;
    double allowed = tolerance_;
    old_edges.clear();
    link.clear();
    bool ok = true;
    for (const std::uint32_t t : star) {
        const Triangle cur = current(t);
        if (degenerate(cur)) continue;
        allowed = std::max(allowed, error_[t]);
        int in = 0;
        for (int e = 0; e < 3; ++e) {
            const bool a = in_cluster(cur[e]), c = in_cluster(cur[(e + 1) % 3]);
            in += a ? 1 : 0;
            if (a || c) old_edges.emplace_back(std::min(cur[e], cur[(e + 1) % 3]), std::max(cur[e], cur[(e + 1) % 3]));
        }
        if (in >= 2) {
            ++removed_faces;
        } else {
            int c = 0;
            while (!in_cluster(cur[c])) ++c;
            link.emplace_back(cur[(c + 1) % 3], cur[(c + 2) % 3]);
        }
    }
    std::sort(old_edges.begin(), old_edges.end());
    old_edges.erase(std::unique(old_edges.begin(), old_edges.end()), old_edges.end());
    // Joins stay where the finest mesh is within the tolerance: where it is
    // not (a crease its cells cannot resolve), its folds are the door's to
    // mend, which it can while the triangles around them stay small.
    if (joining && allowed > tolerance_) ok = false;
    // The link must be one cycle through distinct vertices.
    std::sort(link.begin(), link.end());
    const std::size_t m = link.size();
    if (m < 3) ok = false;
    for (std::size_t i = 1; ok && i < m; ++i) {
        if (link[i].first == link[i - 1].first) ok = false;
    }
    if (ok) {
        std::size_t steps = 0;
        std::uint64_t at = link[0].first;
        do {
            const auto it = std::lower_bound(link.begin(), link.end(), std::make_pair(at, std::uint64_t{0}));
            if (it == link.end() || it->first != at) {
                ok = false;
                break;
            }
            at = it->second;
            ++steps;
        } while (at != link[0].first && steps <= m);
        if (ok && (at != link[0].first || steps != m)) ok = false;
    }
    // The Euler characteristic must not change: the removed patch is a disk.
    if (ok) {
        const std::int64_t dv = -(static_cast<std::int64_t>(count) - 1);
        const std::int64_t de = static_cast<std::int64_t>(m) - static_cast<std::int64_t>(old_edges.size());
        if (dv - de - removed_faces != 0) ok = false;
    }
    // The fan: no triangle turns over, and all of it within the tolerance.
    // Small clusters search the vertices of the triangle's three clusters
    // for the one nearest a sample; larger ones look the finest cells up.
    const bool small = ok && !joining && members.size() <= kSmallCluster;
    link_members.clear();
    link_ranges.clear();
    if (small) {
        for (const auto& edge : link) {
            const std::size_t from = link_members.size();
            members_of(static_cast<std::uint32_t>(edge.first), link_members);
            link_ranges.emplace_back(from, link_members.size());
        }
    }
    const auto range_of = [&](std::uint64_t v) {
        const auto it = std::lower_bound(link.begin(), link.end(), std::make_pair(v, std::uint64_t{0}));
        return link_ranges[static_cast<std::size_t>(it - link.begin())];
    };
    // The fan triangles: (finest triangle, the cluster's corner in it).
    fan_corners.clear();
    if (ok) {
        for (const std::uint32_t t : star) {
            const Triangle cur = current(t);
            if (degenerate(cur)) continue;
            int c = -1, in = 0;
            for (int e = 0; e < 3; ++e) {
                if (in_cluster(cur[e])) {
                    ++in;
                    c = e;
                }
            }
            if (in == 1) fan_corners.emplace_back(t, c);
        }
    }
    // The triangles around the fan: those of the link's clusters that are
    // not in the star, found once per cluster. Triangles reaching into a
    // block two blocks away are left out: blocks of this round may be
    // changing them.
    bool around_ready = false;
    const auto gather_around = [&] {
        around.clear();
        around_shape.clear();
        for (const auto& edge : link) {
            for (const std::uint32_t t : fan_list(static_cast<std::uint32_t>(edge.first))) {
                const Triangle& fine = tris_[t];
                if (!near_block(static_cast<std::uint32_t>(fine[0])) ||
                    !near_block(static_cast<std::uint32_t>(fine[1])) ||
                    !near_block(static_cast<std::uint32_t>(fine[2]))) {
                    continue;
                }
                if (std::binary_search(star.begin(), star.end(), t)) continue;
                around.push_back(t);
            }
        }
        std::sort(around.begin(), around.end());
        around.erase(std::unique(around.begin(), around.end()), around.end());
        for (const std::uint32_t t : around) {
            const Triangle cur = current(t);
            if (degenerate(cur)) continue;
            const Corners k = corners_of(p_[cur[0]], p_[cur[1]], p_[cur[2]], cur[0], cur[1], cur[2]);
            const Vector3 n = normalised_or(cross(k.p[1] - k.p[0], k.p[2] - k.p[0]), 0.0, Vector3{});
            if (dot(n, n) == 0.0) continue;  // no area, no side to cross
            around_shape.emplace_back(k, n);
        }
        around_ready = true;
    };
    // The new fan around `chosen` meets itself or a triangle around it
    // beyond their shared corners.
    const auto folds_through = [&](std::uint32_t chosen) {
        if (!around_ready) gather_around();
        fan_shape.clear();
        fan_new.clear();
        const Vector3& r = p_[chosen];
        Vector3 summed{};
        for (const auto& [t, c] : fan_corners) {
            const Triangle cur = current(t);
            const std::uint64_t x = cur[(c + 1) % 3], y = cur[(c + 2) % 3];
            const Vector3 n = cross(p_[x] - r, p_[y] - r);
            summed = add(summed, n);
            fan_shape.emplace_back(corners_of(r, p_[x], p_[y], chosen, x, y), normalised_or(n, 0.0, Vector3{}));
            fan_new.push_back(cur[c] != chosen ? 1 : 0);
        }
        const double eps = kRounding * lattice_.edge;
        // The fan cannot meet itself when, seen along its summed normal,
        // every triangle turns the same way and their angles at r add up
        // to one turn: the sectors then tile the disk once.
        bool once_around = false;
        const Vector3 axis = normalised_or(summed, 0.0, Vector3{});
        if (dot(axis, axis) > 0.0) {
            double turn = 0.0;
            bool same_way = true;
            for (const auto& [k, n] : fan_shape) {
                const Vector3 u = k.p[1] - r, w = k.p[2] - r;
                const Vector3 pu = u - scaled(axis, dot(axis, u)), pw = w - scaled(axis, dot(axis, w));
                const double sine = dot(cross(pu, pw), axis);
                if (!(sine > 0.0)) same_way = false;
                turn += std::atan2(sine, dot(pu, pw));
            }
            once_around = same_way && std::fabs(turn - 2.0 * 3.141592653589793) < 1e-6;
        }
        for (std::size_t i = 0; i < fan_shape.size(); ++i) {
            const auto& [a, na] = fan_shape[i];
            if (!once_around) {
                for (std::size_t j = i + 1; j < fan_shape.size(); ++j) {
                    if (!fan_new[i] && !fan_new[j]) continue;  // as they were
                    if (triangles_meet(a, na, fan_shape[j].first, fan_shape[j].second, eps)) return true;
                }
            }
            if (!fan_new[i]) continue;
            for (const auto& [o, no] : around_shape) {
                if (boxes_apart(a, o, eps)) continue;
                if (triangles_meet(a, na, o, no, eps)) return true;
            }
        }
        // A joined fan reaches past the clusters around it: its new
        // triangles are tested against every triangle near them.
        if (joining) {
            for (std::size_t i = 0; i < fan_shape.size(); ++i) {
                if (fan_new[i] && meets_near(fan_shape[i].first, fan_shape[i].second, star, scratch.far)) return true;
            }
        }
        return false;
    };
    const double area_scale = kRounding * lattice_.edge * lattice_.edge;
    const auto fits = [&](std::uint32_t chosen) {
        const Vector3& r = p_[chosen];
        // First the shape alone: no triangle without area, none turned
        // over against the one it replaces. (One that had no area, three
        // corners in a line, has no side to keep: the plane decides below.)
        for (const auto& [t, c] : fan_corners) {
            const Triangle cur = current(t);
            const Vector3& old = p_[cur[c]];
            const Vector3& x = p_[cur[(c + 1) % 3]];
            const Vector3& y = p_[cur[(c + 2) % 3]];
            const Vector3 before = cross(x - old, y - old);
            const Vector3 after = cross(x - r, y - r);
            if (!(length(after) > area_scale)) return false;
            if (length(before) > area_scale && !(dot(before, after) > 0.0)) return false;
            // A joined fan's triangles may span whole faces of a solid: one
            // whose corners all sit on creases has no corner whose normal is
            // its own (the door judges triangles by their corners' normals,
            // and a box's corners' normals may sum to lie in its faces).
            if (joining && cur[c] != chosen && crease_[chosen] != kSmooth &&
                crease_[cur[(c + 1) % 3]] != kSmooth && crease_[cur[(c + 2) % 3]] != kSmooth) {
                return false;
            }
        }
        // The cluster's vertices lie on the level set: each must stay near the fan
        // (the cheaper test first).
        // Members come in block order, so the triangle that was near the
        // last one is tried first.
        const double limit = allowed * allowed;
        std::size_t hint = 0;
        for (const std::uint32_t v : members) {
            bool near = false;
            for (std::size_t k = 0; k < link.size() && !near; ++k) {
                const std::size_t e = (hint + k) % link.size();
                if (squared_distance_to_triangle(p_[v], r, p_[link[e].first], p_[link[e].second]) <= limit) {
                    near = true;
                    hint = e;
                }
            }
            if (!near) return false;
        }
        fan.clear();
        for (const auto& [t, c] : fan_corners) {
            const Triangle cur = current(t);
            if (cur[c] == chosen) {
                fan.emplace_back(t, error_[t]);
                continue;
            }
            const Vector3& x = p_[cur[(c + 1) % 3]];
            const Vector3& y = p_[cur[(c + 2) % 3]];
            const Vector3 after = cross(x - r, y - r);
            pool.clear();
            if (small) {
                pool.assign(members.begin(), members.end());
                for (const std::uint64_t corner : {cur[(c + 1) % 3], cur[(c + 2) % 3]}) {
                    const auto [from, to] = range_of(corner);
                    pool.insert(pool.end(), link_members.begin() + static_cast<std::ptrdiff_t>(from),
                                link_members.begin() + static_cast<std::ptrdiff_t>(to));
                }
            }
            Vector3 n{};
            const double worst = joining ? dense_fan_error(r, x, y, &n, std::max(tolerance_, error_[t])) * kJoinMargin : fan_error(r, x, y, &n, pool);
            if (!(dot(n, after) > kAgainstField * length(after))) return false;
            if (!(worst <= std::max(tolerance_, error_[t]))) return false;
            fan.emplace_back(t, std::max(worst, error_[t]));
        }
        return !folds_through(chosen);
    };
    // The best few representatives by plane error are tried in turn.
    std::uint32_t chosen = kNone;
    for (std::size_t k = 0; ok && k < tries; ++k) {
        if (fits(members[ranked[k].second])) {
            chosen = members[ranked[k].second];
            break;
        }
    }
    return ok ? chosen : kNone;
}

void Simplifier::commit(const BlockScratch& scratch, std::uint32_t chosen, int level) {
    // The new fan's errors, then every member points at the representative.
    const std::vector<std::uint32_t>& members = scratch.members;
    for (const auto& [t, error] : scratch.fan) error_[t] = error;
    for (const std::uint32_t v : members) {
        if (rep_[v] == v) live_[v] = 0;
    }
    for (const std::uint32_t v : members) {
        if (rep_[v] == v && level_[v] != 0) std::vector<std::uint32_t>().swap(fan_of_[v]);
    }
    for (const std::uint32_t v : members) rep_[v] = chosen;
    std::vector<std::uint32_t>& own = fan_of_[chosen];
    own.clear();
    for (const auto& entry : scratch.fan) own.push_back(entry.first);
    live_[chosen] = 1;
    level_[chosen] = static_cast<std::uint8_t>(level);
}


template <class Visit>
void Simplifier::grid_cells(const Vector3& lo, const Vector3& hi, const Visit& visit) const {
    const double inv = 1.0 / (kJoinGrid * lattice_.edge);
    constexpr double kOffset = static_cast<double>(1 << 20);
    const auto cell = [&](double x, double origin) {
        return static_cast<std::uint64_t>(std::clamp(std::floor((x - origin) * inv) + kOffset, 0.0, 2.0 * kOffset - 1.0));
    };
    const std::uint64_t x0 = cell(lo.x, lattice_.origin.x), x1 = cell(hi.x, lattice_.origin.x);
    const std::uint64_t y0 = cell(lo.y, lattice_.origin.y), y1 = cell(hi.y, lattice_.origin.y);
    const std::uint64_t z0 = cell(lo.z, lattice_.origin.z), z1 = cell(hi.z, lattice_.origin.z);
    for (std::uint64_t x = x0; x <= x1; ++x) {
        for (std::uint64_t y = y0; y <= y1; ++y) {
            for (std::uint64_t z = z0; z <= z1; ++z) visit(pack_cell(x, y, z));
        }
    }
}

void Simplifier::file_triangle(std::uint32_t t) {
    const Triangle cur = current(t);
    if (degenerate(cur)) return;
    const Corners k = corners_of(p_[cur[0]], p_[cur[1]], p_[cur[2]], cur[0], cur[1], cur[2]);
    grid_cells(k.lo, k.hi, [&](std::uint64_t key) { grid_[key].push_back(t); });
}

bool Simplifier::meets_near(const Corners& a, const Vector3& na, const std::vector<std::uint32_t>& star,
                            std::vector<std::uint32_t>& found) const {
    const double eps = kRounding * lattice_.edge;
    const Vector3 margin{eps, eps, eps};
    // Each triangle once: marked with this call's stamp.
    if (found.size() != tris_.size()) found.assign(tris_.size(), 0);
    const std::uint32_t stamp = ++found_stamp_;
    bool meets = false;
    grid_cells(a.lo - margin, add(a.hi, margin), [&](std::uint64_t key) {
        if (meets) return;
        const auto it = grid_.find(key);
        if (it == grid_.end()) return;
        for (const std::uint32_t t : it->second) {
            if (found[t] == stamp) continue;
            found[t] = stamp;
            if (meets_triangle(a, na, t, star, eps)) {
                meets = true;
                return;
            }
        }
    });
    return meets;
}

bool Simplifier::meets_triangle(const Corners& a, const Vector3& na, std::uint32_t t,
                                const std::vector<std::uint32_t>& star, double eps) const {
    const Triangle cur = current(t);
    if (degenerate(cur)) return false;
    const Corners o = corners_of(p_[cur[0]], p_[cur[1]], p_[cur[2]], cur[0], cur[1], cur[2]);
    if (boxes_apart(a, o, eps) || std::binary_search(star.begin(), star.end(), t)) return false;
    const Vector3 no = normalised_or(cross(o.p[1] - o.p[0], o.p[2] - o.p[0]), 0.0, Vector3{});
    if (dot(no, no) == 0.0) return false;  // no area, no side to cross
    return triangles_meet(a, na, o, no, eps);
}

void Simplifier::keep_specks() {
    const std::size_t n = p_.size();
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    for (const Triangle& t : tris_) {
        for (int e = 0; e < 3; ++e) {
            const std::uint32_t a = find(static_cast<std::uint32_t>(t[e]));
            const std::uint32_t b = find(static_cast<std::uint32_t>(t[(e + 1) % 3]));
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    }
    // Each part's box of finest cells, kept at its root.
    std::vector<LatticeCell> lo(n), hi(n);
    for (std::uint32_t v = 0; v < n; ++v) {
        const std::uint32_t root = find(v);
        for (int k = 0; k < 3; ++k) {
            lo[root][k] = root == v ? cells_[v][k] : std::min(lo[root][k], cells_[v][k]);
            hi[root][k] = root == v ? cells_[v][k] : std::max(hi[root][k], cells_[v][k]);
        }
    }
    speck_.assign(n, 0);
    std::vector<std::uint32_t> specks;
    for (std::uint32_t v = 0; v < n; ++v) {
        const std::uint32_t root = find(v);
        if (hi[root][0] - lo[root][0] < kSpeckCells && hi[root][1] - lo[root][1] < kSpeckCells &&
            hi[root][2] - lo[root][2] < kSpeckCells) {
            specks.push_back(v);
        }
    }
    // The surface around a speck is kept too (the vertices within
    // kSpeckRing cells of one): the door drops specks stuck through it, and
    // must find them crossing it as in the finest mesh.
    for (const std::uint32_t v : specks) {
        const LatticeCell& c = cells_[v];
        for (std::int64_t dx = -kSpeckRing; dx <= kSpeckRing; ++dx) {
            for (std::int64_t dy = -kSpeckRing; dy <= kSpeckRing; ++dy) {
                for (std::int64_t dz = -kSpeckRing; dz <= kSpeckRing; ++dz) {
                    for_each_in_cell(static_cast<std::int64_t>(c[0]) + dx, static_cast<std::int64_t>(c[1]) + dy,
                                     static_cast<std::int64_t>(c[2]) + dz, [&](std::uint32_t w) {
                                         speck_[w] = 1;
                                         live_[w] = 0;
                                     });
                }
            }
        }
    }
}

std::uint64_t Simplifier::join_neighbours() {
    const std::size_t n = p_.size();
    // Each representative's members as a chain: first, next, last.
    std::vector<std::uint32_t> first(n, kNone), next(n, kNone), last(n, kNone);
    for (std::uint32_t v = 0; v < n; ++v) {
        const std::uint32_t r = rep_[v];
        if (first[r] == kNone) {
            first[r] = v;
        } else {
            next[last[r]] = v;
        }
        last[r] = v;
    }
    // Clusters with a triangle further off than the tolerance (where the
    // finest mesh misses a crease) and their neighbours are not joined: the
    // door mends the finest mesh's folds there, and finds them by the normals
    // of the triangles around, which joined triangles would outweigh.
    std::vector<std::uint8_t> troubled(n, 0), near_trouble(n, 0);
    for (std::uint32_t t = 0; t < tris_.size(); ++t) {
        const Triangle cur = current(t);
        if (degenerate(cur) || !(error_[t] > tolerance_)) continue;
        for (int k = 0; k < 3; ++k) troubled[cur[k]] = 1;
    }
    for (std::uint32_t t = 0; t < tris_.size(); ++t) {
        const Triangle cur = current(t);
        if (degenerate(cur) || !(troubled[cur[0]] || troubled[cur[1]] || troubled[cur[2]])) continue;
        for (int k = 0; k < 3; ++k) near_trouble[cur[k]] = 1;
    }
    BlockScratch scratch;
    const auto anywhere = [](std::uint32_t) { return true; };
    std::vector<std::tuple<double, std::uint32_t, std::uint32_t>> edges;
    std::vector<std::uint8_t> touched(n, 0), changed(n, 0), changed_next(n, 0);
    std::uint64_t merges = 0;
    std::vector<std::uint32_t> live_tris;
    for (std::uint32_t t = 0; t < tris_.size(); ++t) {
        if (!degenerate(current(t))) live_tris.push_back(t);
    }
    for (int sweep = 0; sweep < kJoinSweeps; ++sweep) {
        // The mesh's edges, each once (from the triangle that runs it upwards),
        // shortest first; a cluster joins once per sweep, so that the sweep
        // thins the mesh evenly.
        edges.clear();
        // Triangles that collapsed stay collapsed: the list only shrinks.
        std::erase_if(live_tris, [&](std::uint32_t t) { return degenerate(current(t)); });
        for (const std::uint32_t t : live_tris) {
            const Triangle cur = current(t);
            for (int e = 0; e < 3; ++e) {
                const auto a = static_cast<std::uint32_t>(cur[e]), b = static_cast<std::uint32_t>(cur[(e + 1) % 3]);
                if (a < b) {
                    const Vector3 d = p_[a] - p_[b];
                    edges.emplace_back(dot(d, d), a, b);
                }
            }
        }
        std::sort(edges.begin(), edges.end());
        std::fill(touched.begin(), touched.end(), 0);
        // Filed afresh each sweep, so that older forms do not pile up.
        grid_.clear();
        for (const std::uint32_t t : live_tris) file_triangle(t);
        std::uint64_t joined = 0;
        for (const auto& [squared, a, b] : edges) {
            if (touched[a] || touched[b] || rep_[a] != a || rep_[b] != b || speck_[a] || speck_[b]) continue;
            if (near_trouble[a] || near_trouble[b]) continue;
            // A pair refused before is offered again only when a merge since
            // has changed one of the two fans.
            if (sweep > 0 && !changed[a] && !changed[b]) continue;
            const std::uint32_t ea = a, eb = b;
            const auto in_cluster = [ea, eb](std::uint64_t v) { return v == ea || v == eb; };
            std::vector<std::uint32_t>& members = scratch.members;
            members.clear();
            for (const std::uint32_t r : {ea, eb}) {
                for (std::uint32_t v = first[r]; v != kNone; v = next[v]) members.push_back(v);
            }
            std::sort(members.begin(), members.end());
            const std::uint32_t chosen = choose(scratch, 2, in_cluster, anywhere, true);
            if (chosen == kNone) continue;
            commit(scratch, chosen, kJoinLevel);
            for (const auto& entry : scratch.fan) file_triangle(entry.first);
            next[last[ea]] = first[eb];
            const std::uint32_t head = first[ea], tail = last[eb];
            first[ea] = first[eb] = last[ea] = last[eb] = kNone;
            first[chosen] = head;
            last[chosen] = tail;
            touched[chosen] = 1;
            changed_next[chosen] = 1;
            for (const auto& edge : scratch.link) {
                changed_next[edge.first] = 1;
                changed_next[edge.second] = 1;
            }
            ++joined;
        }
        merges += joined;
        changed.swap(changed_next);
        std::fill(changed_next.begin(), changed_next.end(), 0);
        if (joined == 0) break;
    }
    return merges;
}

SimplifyCounts Simplifier::run() {
    const std::size_t n = p_.size();
    if (n >= kNone) throw InternalFailure("too many vertices to simplify");
    PhaseClock clock;
    unit_normals_.resize(planes_.normals.size());
    parallel_for_index(unit_normals_.size(),
                       [&](std::size_t k) { unit_normals_[k] = normalised_or(planes_.normals[k], 1e-300, Vector3{}); });
    crease_.resize(n);
    curvature_.resize(n);
    parallel_for_index(n, [&](std::size_t v) {
        // Across a convex crease each plane's crossing lies below the other
        // plane, across a concave one above it.
        bool crease = false;
        double side = 0.0, curvature = 0.0;
        for (std::uint64_t i = planes_.offsets[v]; i < planes_.offsets[v + 1]; ++i) {
            for (std::uint64_t j = i + 1; j < planes_.offsets[v + 1]; ++j) {
                const std::uint32_t a = planes_.entries[i], b = planes_.entries[j];
                // How fast the normal turns between two crossings.
                const double apart = length(planes_.points[a] - planes_.points[b]);
                if (apart > 1e-3 * lattice_.edge) {
                    curvature = std::max(curvature, length(unit_normals_[a] - unit_normals_[b]) / apart);
                }
                if (dot(unit_normals_[a], unit_normals_[b]) < kCreaseCos) {
                    crease = true;
                    side += dot(unit_normals_[a], planes_.points[b] - planes_.points[a]) +
                            dot(unit_normals_[b], planes_.points[a] - planes_.points[b]);
                }
            }
        }
        crease_[v] = !crease ? kSmooth : side <= 0.0 ? kConvex : kConcave;
        curvature_[v] = curvature;
    });
    clock.lap("planes");
    sort_vertices();
    index_cells();
    index_triangles();
    find_blocks();
    clock.lap("indexes");
    rep_.resize(n);
    std::iota(rep_.begin(), rep_.end(), 0u);
    live_.assign(n, 1);
    level_.assign(n, 0);
    fan_of_.resize(n);
    keep_specks();
    clock.lap("specks");
    initial_errors();
    clock.lap("initial errors");
    SimplifyCounts counts;
    std::vector<std::uint32_t> round;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outcome;
    for (int level = 1; level <= kSimplifyLevels; ++level) {
        const std::vector<Run>& runs = blocks_[level];
        for (std::uint32_t parity = 0; parity < 8; ++parity) {
            round.clear();
            for (std::uint32_t i = 0; i < runs.size(); ++i) {
                const LatticeCell& c = cells_[order_[runs[i].begin]];
                const std::uint32_t p = (((c[0] >> level) & 1u) << 2) | (((c[1] >> level) & 1u) << 1) | ((c[2] >> level) & 1u);
                if (p == parity) round.push_back(i);
            }
            outcome.assign(round.size(), {0, 0});
            parallel_for_index(round.size(), [&](std::size_t i) { outcome[i] = work_block(level, runs[round[i]]); });
            for (const auto& [merged, refused] : outcome) {
                counts.merges += merged;
                counts.rejected += refused;
            }
        }
        static const char* const kLevelNames[] = {"", "blocks 2", "blocks 4", "blocks 8", "blocks 16", "blocks 32", "blocks 64"};
        clock.lap(kLevelNames[level]);
    }
    counts.merges += join_neighbours();
    clock.lap("joins");
    return counts;
}

}  // namespace

SimplifyCounts simplify_mesh(VertexList& vertices, TriangleList& triangles, VertexList* normals,
                             const VertexPlanes& planes, std::span<const LatticeCell> cell_of,
                             const CellFrame& lattice, double tolerance) {
    const std::size_t n = vertices.size();
    if (cell_of.size() != n || planes.offsets.size() != n + 1) {
        throw InternalFailure("simplification inputs do not match the vertices");
    }
    for (const Triangle& t : triangles) {
        if (t[0] >= n || t[1] >= n || t[2] >= n) throw InternalFailure("triangle vertex out of range");
    }
    if (n == 0 || triangles.empty()) return {};
    double median_edge = 0.0;
    {
        std::vector<double> lengths(2 * triangles.size());
        parallel_for_index(triangles.size(), [&](std::size_t t) {
            const Triangle& f = triangles[t];
            for (int k = 0; k < 2; ++k) {
                const Vector3 d = vertices[f[k + 1]] - vertices[f[k]];
                lengths[2 * t + k] = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            }
        });
        const std::size_t half = lengths.size() / 2;
        std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(half), lengths.end());
        median_edge = lengths[half];
        if (lengths.size() % 2 == 0) {
            const double below = *std::max_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(half));
            median_edge = (below + median_edge) / 2.0;
        }
    }
    Simplifier simplifier(std::span<const Vector3>(vertices.data(), n),
                          std::span<const Triangle>(triangles.data(), triangles.size()), planes, cell_of, lattice, tolerance);
    SimplifyCounts counts = simplifier.run();
    counts.finest_median_edge = median_edge;
    const std::vector<std::uint32_t>& rep = simplifier.representatives();
    // Triangles that keep three distinct vertices, in their old order.
    std::size_t kept = 0;
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        const Triangle cur{rep[triangles[t][0]], rep[triangles[t][1]], rep[triangles[t][2]]};
        if (cur[0] == cur[1] || cur[1] == cur[2] || cur[0] == cur[2]) continue;
        triangles[kept++] = cur;
    }
    triangles.resize(kept);
    // Vertices still used, renumbered in their old order.
    std::vector<std::uint64_t> new_index(n, std::numeric_limits<std::uint64_t>::max());
    for (const Triangle& t : triangles) {
        for (int k = 0; k < 3; ++k) new_index[t[k]] = 0;
    }
    std::uint64_t next = 0;
    for (std::size_t v = 0; v < n; ++v) {
        if (new_index[v] == 0) {
            new_index[v] = next;
            vertices[next] = vertices[v];
            if (normals != nullptr && normals->size() == n) (*normals)[next] = (*normals)[v];
            ++next;
        }
    }
    vertices.resize(next);
    if (normals != nullptr && normals->size() == n) normals->resize(next);
    for (Triangle& t : triangles) {
        for (int k = 0; k < 3; ++k) t[k] = new_index[t[k]];
    }
    return counts;
}

}  // namespace voxtrel
