/*
 * Turns the surface crossings of each octree cell into one vertex per component. place_vertices()
 * gathers a component's crossings into a small 3x3 system, decides from their normals whether the
 * feature is sharp, and solves the system within the box that this decision gives. Cells are
 * handled in parallel and share just the output lists, where each cell writes its own slots.
 * slot_lines() walks the same cells, slots and crossings, but yields averaged normals and slopes
 * instead of positions. Lists that do not match and boxes with min above max end in
 * InternalFailure.
 */
#include "dc/vertices.hpp"

#include <charconv>
#include <cmath>

#include "octree/lattice.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// Weight of the pull towards the crossing points. It fixes the directions the planes leave open:
// one crossing with normal (1, 0, 0) gives the diagonal 1.0001, 1e-4, 1e-4, and the solution is
// the crossing point itself.
constexpr double kRegularisation = 1e-4;

// Written out so that a NaN value falls through both comparisons unchanged.
double clamp_coordinate(double v, double lo, double hi) {
    const double raised = v < lo ? lo : v;
    return hi < raised ? hi : raised;
}

}  // namespace

// The sums are not divided by the number of crossings. Plane terms and regularisation grow
// together, so their ratio does not depend on how many crossings a slot has.
void add_to_qef(QefAccumulator& q, const Vector3& p, const Vector3& nv) {
    const double d = dot(p, nv);
    q.a[0] += nv.x * nv.x + kRegularisation;
    q.a[1] += nv.x * nv.y;
    q.a[2] += nv.x * nv.z;
    q.a[3] += nv.y * nv.y + kRegularisation;
    q.a[4] += nv.y * nv.z;
    q.a[5] += nv.z * nv.z + kRegularisation;
    q.b[0] += nv.x * d + kRegularisation * p.x;
    q.b[1] += nv.y * d + kRegularisation * p.y;
    q.b[2] += nv.z * d + kRegularisation * p.z;
}

// Expects unit normals. For the x, y and z axes the first pair gives the crease (0, 0, 1), and the
// z normal has dot product 1 > 0.5 with it: a corner. With x and y alone both products are 0: a
// crease.
bool spans_a_corner(const Vector3* const* normals, std::size_t count) {
    // The crease of the pair that differs most, and a normal well out of the
    // plane across it (more than 30 degrees along the crease).
    double least = 1.0;
    Vector3 crease{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            const double d = dot(*normals[i], *normals[j]);
            if (d < least) {
                least = d;
                crease = cross(*normals[i], *normals[j]);
            }
        }
    }
    const double size = length(crease);
    // Covers fewer than two normals, parallel ones and an exactly opposite pair, none of which
    // define a crease. The negated test also sends a NaN length here.
    if (!(size > 1e-12)) return false;
    for (std::size_t k = 0; k < count; ++k) {
        if (std::fabs(dot(*normals[k], crease)) > 0.5 * size) return true;
    }
    return false;
}

bool has_sharp_pair(const Vector3* const* normals, std::size_t count, double cos_threshold) {
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            if (dot(*normals[i], *normals[j]) < cos_threshold) return true;
        }
    }
    return false;
}

// Depends on nothing but the cell, the flag and the frames, so VertexBoxes can rebuild the same
// box later. A sharp cell from 0 to 1 with edge 1 gives -0.25 to 1.25 on each axis.
ClampBox clamp_box_for(const SurfaceCell& cell, bool sharp, const CellFrames& frames) {
    const CellFrame frame = frames(cell.address);
    const Vector3& o = frame.origin;
    const Vector3 far{o.x + frame.edge, o.y + frame.edge, o.z + frame.edge};
    if (!sharp) return {o, far};
    const double q = cell_edge(frames.cube_size(), cell.address.depth) * 0.25;
    return {{o.x - q, o.y - q, o.z - q}, {far.x + q, far.y + q, far.z + q}};
}

PlacedVertices place_vertices(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                         std::span<const std::size_t> crossing_offsets,
                                         std::span<const EdgeCrossing> crossings,
                                         const RefinedCrossings& refined, double cos_threshold,
                                         const CellFrames& frames, bool grow_at_corners_only) {
    // The offsets need one entry more than there are cells, since cell i ends where cell i + 1
    // begins. The size test comes first, so back() has an element to read.
    if (crossing_offsets.size() != cells.size() + 1 || crossing_offsets.back() != crossings.size() ||
        refined.crossing_count() != crossings.size() || refined.normals.size() != refined.points.size()) {
        throw InternalFailure("crossing lists do not match the cells");
    }
    // Every slot is written by the cell that owns it (each component owns a
    // crossing), so the list is not cleared first.
    PlacedVertices placed;
    placed.positions.resize(slots.slot_count);
    placed.cell_of.resize(slots.slot_count);
    placed.sharp.resize(slots.slot_count);
    parallel_for_index(cells.size(), [&](std::size_t i) {
        const std::size_t begin = crossing_offsets[i];
        const std::size_t end = crossing_offsets[i + 1];
        // A cube has 12 edges, and the normals array below has room for 12. Offsets that run
        // backwards wrap to a huge unsigned count and are caught here too.
        if (end - begin > 12) throw InternalFailure("more than 12 crossings in a cell");
        const std::uint8_t count = slots.vertex_count(i);
        for (std::uint8_t c = 0; c < count; ++c) {
            QefAccumulator q;
            const Vector3* normals[12];
            std::size_t m = 0;
            for (std::size_t k = begin; k < end; ++k) {
                if (crossings[k].component >= count) throw InternalFailure("crossing component out of range");
                if (crossings[k].component != c) continue;
                add_to_qef(q, refined.point(k), refined.normal(k));
                normals[m++] = &refined.normal(k);
            }
            // This one flag picks the box for the solve and is stored in placed.sharp. The two
            // must agree, or VertexBoxes would rebuild a different box from the one used here.
            const bool sharp =
                has_sharp_pair(normals, m, cos_threshold) && (!grow_at_corners_only || spans_a_corner(normals, m));
            const std::uint64_t slot = slots.first_slot[i] + c;
            if (slot >= placed.size()) throw InternalFailure("vertex slot out of range");
            placed.positions[slot] = solve_vertex(clamp_box_for(cells[i], sharp, frames), q).position;
            placed.cell_of[slot] = static_cast<std::uint32_t>(i);
            placed.sharp[slot] = sharp ? 1 : 0;
        }
    });
    return placed;
}

// The sharp flag here comes from has_sharp_pair() alone. It can be true for a crease vertex whose
// PlacedVertices flag is 0 because growth was limited to corners.
std::vector<SlotLine> slot_lines(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                 std::span<const std::size_t> crossing_offsets,
                                 std::span<const EdgeCrossing> crossings, const RefinedCrossings& refined,
                                 double cos_threshold) {
    if (refined.slopes.size() != refined.points.size() || refined.crossing_count() != crossings.size()) {
        throw InternalFailure("crossing slopes do not match");
    }
    std::vector<SlotLine> lines(slots.slot_count);
    parallel_for_index(cells.size(), [&](std::size_t i) {
        const std::uint8_t count = slots.vertex_count(i);
        for (std::uint8_t c = 0; c < count; ++c) {
            Vector3 sum;
            double slope = 0.0;
            const Vector3* normals[12];
            std::size_t m = 0;
            for (std::size_t k = crossing_offsets[i]; k < crossing_offsets[i + 1]; ++k) {
                if (crossings[k].component != c) continue;
                const Vector3& nk = refined.normal(k);
                normals[m] = &nk;
                sum = {sum.x + nk.x, sum.y + nk.y, sum.z + nk.z};
                slope += refined.slopes[refined.index(k)];
                ++m;
            }
            const double len = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
            SlotLine& line = lines[slots.first_slot[i] + c];
            // Normals (1, 0, 0) and (0, 1, 0) sum to length 1.414 and give about (0.707, 0.707,
            // 0). The threshold avoids dividing by a length near zero.
            line.direction = len > 1e-12 ? Vector3{sum.x / len, sum.y / len, sum.z / len} : Vector3{};
            line.slope = m > 0 ? slope / static_cast<double>(m) : 0.0;
            line.sharp = has_sharp_pair(normals, m, cos_threshold);
        }
    });
    return lines;
}

std::string shortest_double_text(double v) {
    if (std::isnan(v)) return "NaN";
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

// The test is negated so that a NaN bound fails it as well.
void check_clamp_box(const ClampBox& box) {
    const double lo[3] = {box.min.x, box.min.y, box.min.z};
    const double hi[3] = {box.max.x, box.max.y, box.max.z};
    for (int axis = 0; axis < 3; ++axis) {
        if (!(lo[axis] <= hi[axis])) {
            throw InternalFailure("min > max, or either was NaN. min = " + shortest_double_text(lo[axis]) +
                                  ", max = " + shortest_double_text(hi[axis]));
        }
    }
}

Vector3 clamp_to_box(const Vector3& p, const ClampBox& box) {
    check_clamp_box(box);
    return {clamp_coordinate(p.x, box.min.x, box.max.x), clamp_coordinate(p.y, box.min.y, box.max.y),
            clamp_coordinate(p.z, box.min.z, box.max.z)};
}

// Factors the symmetric matrix as L D L^T: r0 and r1 are inverse pivots, and l1, l2 and l21 are
// the entries of L. Then z, y and x follow by back substitution. With a = (2, 1, 0, 2, 0, 1) and b
// = (3, 3, 1), l1 is 0.5, r1 is 2/3, y1 is 1.5, and the result is (1, 1, 1).
SolvedVertex solve_vertex(const ClampBox& box, const QefAccumulator& qef) {
    check_clamp_box(box);
    const double a00 = qef.a[0], a01 = qef.a[1], a02 = qef.a[2];
    const double a11 = qef.a[3], a12 = qef.a[4], a22 = qef.a[5];
    const double b0 = qef.b[0], b1 = qef.b[1], b2 = qef.b[2];

    // Elimination without pivoting: the regularisation keeps the matrix
    // positive definite, so the pivots are positive for finite input.
    const double r0 = 1.0 / a00;
    const double l1 = a01 * r0;
    const double l2 = r0 * a02;
    const double r1 = 1.0 / (a11 - a01 * l1);
    const double t = a12 - a02 * l1;
    const double l21 = t * r1;
    const double y1 = b1 - b0 * l1;
    const double z = ((b2 - b0 * l2) - y1 * l21) / ((a22 - a02 * l2) - t * l21);
    const double y = y1 * r1 - l21 * z;
    const double x = (r0 * b0 - l1 * y) - l2 * z;

    SolvedVertex out;
    out.box = box;
    // Each axis is clamped by itself. This gives the box point nearest to the free minimum, which
    // need not be the point of least error within the box.
    out.position = clamp_to_box({x, y, z}, box);
    return out;
}

}  // namespace voxtrel
