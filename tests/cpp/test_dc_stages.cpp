/*
 * Checks the dual contouring stages one by one, mostly on cells built by hand, against values
 * worked out on paper or against a second, more direct computation. The stages hand data on in
 * this order: surface cells are collected from the tree, slots number their vertices, edge
 * crossings are listed and refined to points and normals, a least-squares solve places one vertex
 * per slot inside a box, projection moves the vertices towards the surface, and faces connect
 * them. Arrays are tied together by position: a crossing stores the index of its cell, a refined
 * point has its crossing's index, and a triangle holds slot numbers.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "dc/crossings.hpp"
#include "dc/faces.hpp"
#include "dc/largest_component.hpp"
#include "dc/loops.hpp"
#include "dc/chunked.hpp"
#include "dc/shared_crossings.hpp"
#include "dc/projection.hpp"
#include "dc/surface_cells.hpp"
#include "dc/vertices.hpp"
#include "support/errors.hpp"
#include "test_dc_fixtures.hpp"

using namespace voxtrel;
using voxtrel::testing::AnalyticField;

namespace {

// Follows the two-pass use of the crossing functions: the count sizes the buffer, then the fill
// writes into it without knowing its size. Both passes must agree for the same iso value, or the
// fill would run past the end, hence the check on the returned count.
std::vector<EdgeCrossing> crossings_of(const SurfaceCell& cell, std::uint32_t index) {
    std::vector<EdgeCrossing> out(count_edge_crossings(cell, 0.0));
    CHECK(edge_crossings(cell, component_table()[cell.sign_mask], index, 0.0, out.data()) == out.size());
    return out;
}

// The signs come from the same strict comparison with 0 that the tests pass on as iso value, so
// mask and values agree. A NaN or 0 corner leaves its bit clear, which means outside.
SurfaceCell unit_cell(std::array<double, 8> values) {
    SurfaceCell c;
    c.corner_values = values;
    for (int i = 0; i < 8; ++i) {
        if (values[i] < 0.0) c.sign_mask |= static_cast<std::uint8_t>(1u << i);
    }
    c.address = {0, 0, 0, 0};
    return c;
}

// The root cube [0, 1]^3: a cell at depth 0 is the unit cell.
const CellFrames unit_frames({0, 0, 0}, 1.0, 0);

// The walk from the root that the frames stand for: halve the edge, add it
// on the axes where the child lies on the far side.
CellFrame walked_frame(const Vector3& origin, double size, const CellCoord& a) {
    CellFrame f{origin, size};
    for (int level = 1; level <= a.depth; ++level) {
        // Reads the index from its top bit down, one bit per level. With origin 0, size 1, depth 3
        // and x = 5 (binary 101) the walk adds 0.5, skips 0.25 and adds 0.125, giving 0.625 = 5 /
        // 8.
        const int shift = a.depth - level;
        f.edge = f.edge * 0.5;
        // The 0.0 is added even when the bit is clear, and that matters: -0.0 + 0.0 is +0.0, so
        // from depth 1 on an origin of -0.0 loses its sign, while at depth 0 the loop does not run
        // and the sign stays.
        f.origin.x = f.origin.x + (((a.x >> shift) & 1u) ? f.edge : 0.0);
        f.origin.y = f.origin.y + (((a.y >> shift) & 1u) ? f.edge : 0.0);
        f.origin.z = f.origin.z + (((a.z >> shift) & 1u) ? f.edge : 0.0);
    }
    return f;
}

// Stricter than ==: it tells -0.0 from 0.0 and accepts a NaN that has the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST_CASE("collect_surface_cells walks depth first, halving edges, from min_depth down") {
    AnalyticField field = testing::plane_field(0.3, true);
    // Depth 2 on a cube of size 2 gives 4 cells of 0.5 per axis, so the crossed layer holds 4 x 4
    // = 16 cells.
    const Octree tree = testing::uniform_octree(field, {-1, -1, -1}, 2.0, 2);
    const std::vector<SurfaceCell> cells = collect_surface_cells(tree);
    const CellFrames frames(tree.cube_origin, tree.cube_size, tree.max_depth);
    // The plane x = 0.3 crosses the cells with x index 2 (x in [0, 0.5]).
    REQUIRE(cells.size() == 16);
    for (const SurfaceCell& c : cells) {
        CHECK(c.address.depth == 2);
        CHECK(c.address.x == 2);
        const CellFrame f = frames(c.address);
        CHECK(f.edge == 0.5);
        CHECK(f.origin.x == 0.0);
        CHECK(f.origin.y == -1.0 + 0.5 * c.address.y);
        CHECK(f.origin.z == -1.0 + 0.5 * c.address.z);
        CHECK(c.sign_mask == 0x55);  // corners with x offset 0 inside
    }
    // Depth-first, children 0..7: within an octet y before z, octets by
    // their parent's child index.
    const std::array<std::array<std::uint32_t, 2>, 4> first_yz = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
    for (std::size_t i = 0; i < 4; ++i) {
        CHECK(cells[i].address.y == first_yz[i][0]);
        CHECK(cells[i].address.z == first_yz[i][1]);
    }
    CHECK(cells[4].address.y == 2);  // next octet: parent child index 3 (x 1, y 1)
    CHECK(cells[4].address.z == 0);

    Octree shallow = tree;
    shallow.min_depth = 3;  // leaves above min_depth are not collected
    CHECK(collect_surface_cells(shallow).empty());
}

TEST_CASE("assign_slots gives a two-component cell two consecutive slots") {
    std::vector<SurfaceCell> cells(3);
    cells[0].sign_mask = 1;
    cells[1].sign_mask = 129;
    // 105 sets corners 0, 3, 5 and 6, no two of which share an edge, so they are four components.
    // With one for mask 1 and two for mask 129 the running sum gives first slots 0, 1, 3 and a
    // total of 1 + 2 + 4 = 7.
    cells[2].sign_mask = 105;
    const SlotAssignment slots = assign_slots(cells);
    CHECK(slots.first_slot == std::vector<std::uint64_t>{0, 1, 3});
    CHECK(slots.slot_count == 7);
    CHECK(slots.components[1]->count == 2);
}

TEST_CASE("cell frames are the walk's doubles, bit for bit, on any cube") {
    // Cubes whose corner is a whole number of finest cells (the multiply and
    // add) and cubes where the walk's sums round (replayed), each with -0.0
    // and depths up to 31.
    struct Cube {
        Vector3 origin;
        double size;
        std::uint8_t max_depth;
    };
    // In the first cube the finest cell is 2 / 512 and the corner -1 is exactly -256 of them, so
    // no sum rounds. In the third, 0.1 is no whole number of cells of 1.4 / 512, so the order of
    // the additions can show in the last bits.
    const Cube cubes[] = {
        {{-1, -1, -1}, 2.0, 9},          {{-0.0, 0.0, -0.0}, 1.0, 12},   {{-0.7, 0.1, 3.3}, 1.4, 9},
        {{-1.5, -0.75, 0.25}, 3.0, 20},  {{1e6, -1e6, 0.5}, 1e-3, 10},   {{-1, -1, -1}, 2.0, 31},
        {{0.1, 0.2, 0.3}, 0.1, 31},      {{-4096, 0, 4096}, 8192.0, 30}, {{-1, -1, -1}, 2.0 / 3.0, 16},
    };
    // A fixed seed makes a failing cell come back on the next run.
    std::mt19937_64 rng(7);
    for (const Cube& cube : cubes) {
        const CellFrames frames(cube.origin, cube.size, cube.max_depth);
        for (int i = 0; i < 2000; ++i) {
            const auto depth = static_cast<std::uint8_t>(rng() % (cube.max_depth + 1));
            // 64 bits wide for the shift; the largest index, span - 1 at depth 31, still fits the
            // 32-bit coordinates.
            const std::uint64_t span = std::uint64_t{1} << depth;
            // Both ends of the range as well as random cells.
            const auto pick = [&]() -> std::uint32_t {
                const std::uint64_t r = rng() % 4;
                return static_cast<std::uint32_t>(r == 0 ? 0 : r == 1 ? span - 1 : rng() % span);
            };
            // Braces evaluate the picks from left to right, so x, y and z use the random numbers
            // in a fixed order.
            const CellCoord a{pick(), pick(), pick(), depth};
            const CellFrame got = frames(a);
            const CellFrame want = walked_frame(cube.origin, cube.size, a);
            CHECK(same_bits(got.edge, want.edge));
            CHECK(same_bits(got.origin.x, want.origin.x));
            CHECK(same_bits(got.origin.y, want.origin.y));
            CHECK(same_bits(got.origin.z, want.origin.z));
        }
    }
}

TEST_CASE("edge_crossings: corner 0 alone inside gives edges 0, 4, 8") {
    const SurfaceCell cell = unit_cell({-1, 1, 1, 1, 1, 1, 1, 1});
    const std::vector<EdgeCrossing> out = crossings_of(cell, 5);
    REQUIRE(out.size() == 3);
    // Crossings come in ascending edge number. Edges 0 to 3 run along x, 4 to 7 along y and 8 to
    // 11 along z, so corner 0 owns the first of each group, and being the first corner of all
    // three it sets first_inside.
    CHECK(out[0].edge == 0);
    CHECK(out[1].edge == 4);
    CHECK(out[2].edge == 8);
    for (const EdgeCrossing& c : out) {
        CHECK(c.component == 0);
        CHECK(c.cell == 5);
        CHECK(c.first_inside);
    }
    CHECK(cell_corner(unit_frames(cell.address), EdgeTable[out[2].edge][1]).z == 1.0);
}

TEST_CASE("edge_crossings: NaN and the iso value itself count as outside") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparing NaN < 0 is false, so the mask has bit 0 alone, the same as for a plain corner
    // cell.
    SurfaceCell cell = unit_cell({-1, nan, 0.0, 1, 1, 1, 1, 1});
    const std::vector<EdgeCrossing> out = crossings_of(cell, 0);
    REQUIRE(out.size() == 3);  // 0-1 (NaN), 0-2 (exactly iso), 0-4
    CHECK(out[0].edge == 0);
    CHECK(out[1].edge == 4);
}

TEST_CASE("refine_crossings: batch sizes, bracket and normals") {
    // Linear along x, zero exactly at the second corner of edge 0.
    AnalyticField field = testing::plane_field(1.0, false);
    // The zeros at x = 1 count as outside, so the four x edges cross there although the field
    // never gets positive on them.
    SurfaceCell cell = unit_cell({-1, 0, -1, 0, -1, 0, -1, 0});
    const std::vector<EdgeCrossing> crossings = crossings_of(cell, 0);
    REQUIRE(crossings.size() == 4);

    const RefinedCrossings r = refine_crossings(field, {cell}, unit_frames, crossings, 0.0, 1e-3);
    const std::size_t n = crossings.size();
    CHECK(field.batch_sizes == std::vector<std::size_t>{n, n, n, n, n, n, n, n, n, 6 * n});
    for (std::size_t i = 0; i < n; ++i) {
        // Each midpoint is still negative, so the inside end moves up each time: after 8 halvings
        // the bracket is [1 - 2^-8, 1], and its middle is 1 - 2^-9. These are powers of two, so
        // the comparison can be exact.
        CHECK(r.points[i].x == 1.0 - std::ldexp(1.0, -9));
        CHECK(r.normals[i].x == doctest::Approx(1.0));
        CHECK(r.normals[i].y == doctest::Approx(0.0));
    }

    AnalyticField with_grad = testing::plane_field(0.3, true);
    // The corner values are not those of the plane, which has -0.3 and 0.7 at the two ends; they
    // agree with it in sign. The refined point must still follow the field, to within half the
    // last bracket of 2^-8.
    const SurfaceCell half = unit_cell({-1, 1, -1, 1, -1, 1, -1, 1});
    const std::vector<EdgeCrossing> one = crossings_of(half, 0);
    const RefinedCrossings r2 = refine_crossings(with_grad, {half}, unit_frames, one, 0.0, 1e-3);
    CHECK(with_grad.batch_sizes.size() == 9);  // gradients given: no finite differences
    CHECK(std::abs(r2.points[0].x - 0.3) <= std::ldexp(1.0, -9));
}

TEST_CASE("refine_crossings: a vanishing gradient gives the normal (0, 0, 1)") {
    AnalyticField field;
    field.value = [](const Vector3& p) { return p.x - 0.5; };
    // Far too short to give a reliable direction. Normalising it anyway would yield x = 1, which
    // the exact checks below rule out.
    field.gradient = [](const Vector3&) { return Vector3{1e-13, 0, 0}; };
    SurfaceCell cell = unit_cell({-1, 1, 1, 1, 1, 1, 1, 1});
    const std::vector<EdgeCrossing> crossings = crossings_of(cell, 0);
    const RefinedCrossings r = refine_crossings(field, {cell}, unit_frames, crossings, 0.0, 1e-3);
    CHECK(r.normals[0].x == 0.0);
    CHECK(r.normals[0].z == 1.0);
}

TEST_CASE("solve_vertex: three axis planes meet at their corner, clamped to the box") {
    const std::vector<Vector3> points = {{0.3, 0.9, 0.1}, {0.8, 0.6, 0.2}, {0.5, 0.5, 0.7}};
    const std::vector<Vector3> normals = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    QefAccumulator qef;
    // Each point fixes only the coordinate along its own normal: the planes are x = 0.3, y = 0.6
    // and z = 0.7. The mean of the points, about (0.53, 0.67, 0.33), is far from their common
    // corner, so an average cannot pass.
    for (int i = 0; i < 3; ++i) add_to_qef(qef, points[i], normals[i]);
    const SolvedVertex v = solve_vertex({{0, 0, 0}, {1, 1, 1}}, qef);
    CHECK(v.position.x == doctest::Approx(0.3).epsilon(1e-3));
    CHECK(v.position.y == doctest::Approx(0.6).epsilon(1e-3));
    CHECK(v.position.z == doctest::Approx(0.7).epsilon(1e-3));

    // This box cuts off x = 0.3 at 0.25 and z = 0.7 at 0.5. A clamped coordinate is the bound
    // itself, so it can be compared exactly.
    const SolvedVertex clamped = solve_vertex({{0, 0, 0}, {0.25, 1, 0.5}}, qef);
    CHECK(clamped.position.x == 0.25);
    CHECK(clamped.position.z == 0.5);
}

TEST_CASE("has_sharp_pair compares every pair against the cosine threshold") {
    const Vector3 x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1}, tilted{0, 0.1, 0.99};
    const double cos30 = std::cos(30.0 * 3.141592653589793 / 180.0);
    // The first two normals are parallel; sharpness comes from the third, whose dot product with
    // them is 0, below cos 30 = 0.866.
    const Vector3* first_and_third[] = {&x, &x, &y};
    CHECK(has_sharp_pair(first_and_third, 3, cos30));
    const Vector3* flat[] = {&z, &z};
    CHECK_FALSE(has_sharp_pair(flat, 2, cos30));
    CHECK_FALSE(has_sharp_pair(flat, 1, -2.0));
    // A zero-degree threshold marks any pair that is not exactly parallel.
    const Vector3* near[] = {&z, &tilted};
    // The dot product 0.99 lies between the two thresholds: above 0.866, so not sharp at 30
    // degrees, but below 1.0.
    CHECK_FALSE(has_sharp_pair(near, 2, cos30));
    CHECK(has_sharp_pair(near, 2, 1.0));
}

TEST_CASE("place_vertices: two components of one cell, the sharp one in a grown box") {
    // Corners 0 and 7 inside: two components of three crossings each.
    SurfaceCell cell = unit_cell({-1, 1, 1, 1, 1, 1, 1, -1});
    cell.address = {1, 0, 0, 2};
    // Edge 0.5, lower corner (0.5, 0, -0.5).
    const CellFrames frames({0.0, 0.0, -0.5}, 2.0, 2);
    const CellFrame frame = frames(cell.address);
    const std::vector<SurfaceCell> cells = {cell};
    const SlotAssignment slots = assign_slots(cells);
    REQUIRE(slots.slot_count == 2);
    const std::vector<EdgeCrossing> crossings = crossings_of(cell, 0);
    REQUIRE(crossings.size() == 6);
    RefinedCrossings refined;
    for (const EdgeCrossing& c : crossings) {
        const Vector3 a = cell_corner(frame, EdgeTable[c.edge][0]);
        const Vector3 b = cell_corner(frame, EdgeTable[c.edge][1]);
        // Points sit at the middle of their edges, so the expected planes can be read off the
        // cell's geometry without refining anything.
        refined.points.push_back(point_on_edge(a, b, 0.5));
        // Component 0 gets parallel normals, component 1 three axis normals.
        refined.normals.push_back(c.component == 0 ? Vector3{0, 0, 1} : Vector3{0, 0, 0});
    }
    // Component 1: the plane of each crossing is normal to the next axis
    // after its edge's axis, so the three planes meet at one point.
    Vector3 meet;
    int planes = 0;
    for (std::size_t k = 0; k < crossings.size(); ++k) {
        if (crossings[k].component != 1) continue;
        const Vector3& p = refined.points[k];
        // Dividing the edge number by 4 gives its axis. For the edges at corner 7, at (1, 0.5, 0),
        // the x edge gives the plane z = 0, the y edge x = 1 and the z edge y = 0.5, so the planes
        // meet in that corner.
        switch (crossings[k].edge / 4) {
            case 0: refined.normals[k] = {0, 0, 1}; meet.z = p.z; break;
            case 1: refined.normals[k] = {1, 0, 0}; meet.x = p.x; break;
            default: refined.normals[k] = {0, 1, 0}; meet.y = p.y; break;
        }
        ++planes;
    }
    REQUIRE(planes == 3);
    // The crossings of cell i are the range from offsets[i] up to offsets[i + 1], so one cell with
    // six crossings needs two entries.
    const std::size_t offsets[] = {0, 6};
    const PlacedVertices v = place_vertices(cells, slots, offsets, crossings, refined, 0.5, frames);
    REQUIRE(v.size() == 2);
    const VertexBoxes boxes(cells, v, frames);
    CHECK(boxes(0).min.x == 0.5);
    CHECK(boxes(0).max.z == 0.0);
    // The sharp vertex gets a box grown by a quarter of the edge on each side: 0.5 - 0.125 = 0.375
    // here and 0.5 + 0.125 = 0.625 below. The other component, with parallel normals, keeps the
    // plain cell as its box.
    CHECK(boxes(1).min.x == 0.375);
    CHECK(boxes(1).max.y == 0.625);
    CHECK(v.positions[1].x == doctest::Approx(meet.x).epsilon(1e-3));
    CHECK(v.positions[1].y == doctest::Approx(meet.y).epsilon(1e-3));
    CHECK(v.positions[1].z == doctest::Approx(meet.z).epsilon(1e-3));
}

TEST_CASE("clamp failure names both bounds as shortest round-trip text") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Turns both outcomes into text, so boxes that fail and boxes that do not are checked the same
    // way. An exception of another type is not caught and fails the test.
    auto message = [](ClampBox box) {
        try {
            solve_vertex(box, QefAccumulator{{1, 0, 0, 1, 0, 1}, {0, 0, 0}});
        } catch (const InternalFailure& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    CHECK(message({{0, 0.1, 0}, {1, -0.2, 1}}) == "min > max, or either was NaN. min = 0.1, max = -0.2");
    CHECK(message({{nan, 0, 0}, {1, 1, 1}}) == "min > max, or either was NaN. min = NaN, max = 1");
    CHECK(message({{0, 0, inf}, {1, 1, -inf}}) == "min > max, or either was NaN. min = inf, max = -inf");
    CHECK(message({{0, 0, 0}, {1e300, 1, 1}}) == "no failure");
    // x is checked first.
    CHECK(message({{2, 0, nan}, {1, 1, 1}}) == "min > max, or either was NaN. min = 2, max = 1");
}

TEST_CASE("project_vertices: one step lands on a linear level set; NaN or flat fields leave vertices") {
    AnalyticField plane;
    plane.value = [](const Vector3& p) { return 2.0 * p.x + p.y - 1.0; };
    plane.gradient = [](const Vector3&) { return Vector3{2, 1, 0}; };
    // Both start at value 0.2 + 0.2 - 1 = -0.6 with squared gradient length 5, so the step is 0.6
    // / 5 * (2, 1, 0) = (0.24, 0.12, 0). The first vertex lands on (0.34, 0.32), where the value
    // is 0; the second box ends at x = 0.3.
    std::vector<Vector3> v = {{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}};
    const std::vector<ClampBox> v_boxes = {{{-1, -1, -1}, {1, 1, 1}}, {{0, 0, 0}, {0.3, 1, 1}}};
    project_vertices(plane, v, VertexBoxes(v_boxes), 0.0, 1e-3);
    CHECK(plane.batch_sizes == std::vector<std::size_t>{2, 2, 2});
    CHECK(2.0 * v[0].x + v[0].y - 1.0 == doctest::Approx(0.0).epsilon(1e-12));
    CHECK(v[1].x == 0.3);  // cut back to the box face

    AnalyticField odd;
    odd.value = [](const Vector3& p) { return p.x < 0 ? std::numeric_limits<double>::quiet_NaN() : 1.0; };
    // For the second vertex a step would be 1 * 1e-11 / 1e-22 = 1e11 long and end at the box face
    // x = -1. Its unchanged 0.5 therefore shows that the step was skipped and not merely clamped.
    odd.gradient = [](const Vector3& p) { return p.y > 0 ? Vector3{1e-11, 0, 0} : Vector3{1, 0, 0}; };
    std::vector<Vector3> w = {{-0.5, -0.5, 0},   // NaN value
                              {0.5, 0.5, 0}};    // g2 = 1e-22
    const std::vector<ClampBox> w_boxes(2, ClampBox{{-1, -1, -1}, {1, 1, 1}});
    project_vertices(odd, w, VertexBoxes(w_boxes), 0.0, 1e-3);
    CHECK(w[0].x == -0.5);
    CHECK(w[1].x == 0.5);

    AnalyticField no_grad;
    no_grad.value = plane.value;
    std::vector<Vector3> u = {{0.1, 0.2, 0.3}};
    // One box per vertex, so the two boxes from above are cut down to one.
    project_vertices(no_grad, u, VertexBoxes(std::span<const ClampBox>(w_boxes).first(1)), 0.0, 1e-3);
    CHECK(no_grad.batch_sizes == std::vector<std::size_t>{1, 6, 1, 6, 1, 6});
}

TEST_CASE("keep_largest_component keeps the bigger part and renumbers its vertices") {
    VertexList verts(9);
    // x holds the old index, so the checks below can tell which vertex ended up where.
    for (std::size_t i = 0; i < verts.size(); ++i) verts[i] = {double(i), 0, 0};
    // Part {1, 3, 5} with one triangle, part {0, 2, 4, 6, 8} with two; 7 unused.
    TriangleList tris = {{2, 4, 6}, {1, 3, 5}, {6, 8, 0}};
    keep_largest_component(verts, tris);
    // Old vertices 0, 2, 4, 6, 8 become 0 to 4 in the same order, so {2, 4, 6} turns into {1, 2,
    // 3} and {6, 8, 0} into {3, 4, 0}. Triangle order and winding are kept.
    CHECK(tris == TriangleList{{1, 2, 3}, {3, 4, 0}});
    REQUIRE(verts.size() == 5);
    CHECK(verts[1].x == 2.0);
    CHECK(verts[4].x == 8.0);

    // One part: nothing changes, the unused vertex stays.
    VertexList v2(4, Vector3{});
    TriangleList t2 = {{0, 1, 3}};
    keep_largest_component(v2, t2);
    CHECK(v2.size() == 4);
    CHECK(t2 == TriangleList{{0, 1, 3}});

    // A tie goes to the part whose count reached the maximum first.
    VertexList v3(6, Vector3{});
    TriangleList t3 = {{3, 4, 5}, {0, 1, 2}};
    keep_largest_component(v3, t3);
    CHECK(t3 == TriangleList{{0, 1, 2}});
    CHECK(v3.size() == 3);
}

TEST_CASE("generate_faces: tie between diagonals takes P-S") {
    // Four cells around the x edge through corner 0 of cell (1, 1, 1).
    std::vector<SurfaceCell> cells(4);
    const std::array<std::array<std::uint32_t, 2>, 4> yz = {{{1, 1}, {0, 1}, {1, 0}, {0, 0}}};
    for (int i = 0; i < 4; ++i) {
        cells[i].corner_values = {-1, 1, -1, 1, -1, 1, -1, 1};
        cells[i].sign_mask = 0x55;
        cells[i].address = {1, yz[i][0], yz[i][1], 2};
    }
    const CellMap map = build_cell_map(cells);
    // Mask 0x55 is one component, so slot i belongs to cell i and the triangles below can be read
    // as cell indices.
    const SlotAssignment slots = assign_slots(cells);
    // Vertices at the centres of the cells in the y-z plane: a square.
    std::vector<Vector3> pos = {{0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}};
    std::vector<Triangle> out;
    // Both diagonals of the square have squared length 8, which makes the tie. The first triangle
    // (0, 1, 3) has its normal along +x, away from the inside corner.
    generate_faces(0, FaceInputs{cells, map, slots, pos, 0.0}, out);
    // Corner 0 inside: (P, R, S, U) = (X, A, D, B), split P-S.
    CHECK(out == std::vector<Triangle>{{0, 1, 3}, {0, 3, 2}});
    out.clear();
    generate_faces(1, FaceInputs{cells, map, slots, pos, 0.0}, out);
    CHECK(out.empty());  // its y - 1 neighbours are not in the map
}

TEST_CASE("quads read from the shared crossings are the quads found through the cell map") {
    // Both kinds of slots, two sizes of sphere (one cut by the cube's
    // boundary, so some edges lack members); vertex positions are random so
    // that both diagonals are taken.
    for (const bool manifold : {false, true}) {
        for (const double radius : {0.62, 1.1}) {
            AnalyticField field = testing::sphere_field(radius, true);
            const Octree tree = testing::uniform_octree(field, {-1, -1, -1}, 2.0, 4);
            const std::vector<SurfaceCell> cells = collect_surface_cells(tree);
            const CellFrames frames(tree.cube_origin, tree.cube_size, tree.max_depth);
            const SlotAssignment slots = manifold ? assign_loop_slots(cells) : assign_slots(cells);
            // Counts first, then fills each cell's own range, so both lambdas must use the same
            // iso value.
            CountedList<EdgeCrossing> crossings = parallel_fill_counted<EdgeCrossing>(
                cells.size(), [&](std::size_t i) { return count_edge_crossings(cells[i], 0.0); },
                [&](std::size_t i, EdgeCrossing* out) {
                    // Loop slots need the crossings grouped by loop, so the cell's loops are
                    // passed along; with component slots the list is empty and nullptr is passed.
                    edge_crossings(cells[i], component_table()[cells[i].sign_mask], static_cast<std::uint32_t>(i), 0.0, out,
                                   slots.loops.empty() ? nullptr : slots.loops[i]);
                });
            const RefinedCrossings refined =
                refine_shared_crossings(field, cells, frames, crossings.items, 0.0, 1e-4, 4, 0.5, false);
            EdgeQuads quads;
            // The quads are used only if gathering reports success.
            REQUIRE(gather_edge_quads(crossings.items, refined.edge_of, refined.points.size(), slots, quads));

            std::mt19937_64 rng(11);
            std::uniform_real_distribution<double> coord(-1.0, 1.0);
            std::vector<Vector3> positions(slots.slot_count);
            for (Vector3& p : positions) p = {coord(rng), coord(rng), coord(rng)};

            const CellMap map = build_cell_map(cells);
            std::vector<Triangle> by_map, by_quads, out;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                generate_faces(i, FaceInputs{cells, map, slots, positions, 0.0}, by_map);
            }
            for (std::size_t j = 0; j < quads.owners.size(); ++j) quad_faces(j, quads, positions, by_quads);
            CHECK(by_map.size() > 100);
            // Compares order as well as content: the quads have to come out in the order in which
            // the cell loop emits them. The size check before it keeps two empty lists from
            // passing.
            CHECK(by_quads == by_map);
        }
    }
}
