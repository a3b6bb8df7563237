/*
 * Runs the whole dual contouring pass, from an analytic field and a uniform octree to the finished
 * mesh, and checks closedness, winding, outward normals, sharp corners and bit-equal results for
 * different worker counts. The field doubles as a probe: it logs the size of each batch it is
 * asked for, so tests can pin the sequence of calls and make a chosen one throw. The tree comes
 * from the same field that is then extracted, because its leaves hold that field's corner values.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <tbb/global_control.h>

#include "dc/extract.hpp"
#include "support/errors.hpp"
#include "test_dc_fixtures.hpp"

using namespace voxtrel;
using voxtrel::testing::AnalyticField;

namespace {

// Not normalised: the direction follows the vertex order, so swapping two indices flips it.
Vector3 normal_of(const Mesh& m, const std::array<std::uint64_t, 3>& t) {
    const Vector3& a = m.vertices[t[0]];
    return cross(m.vertices[t[1]] - a, m.vertices[t[2]] - a);
}

Mesh sphere_mesh(bool with_gradient, std::uint8_t depth = 4) {
    AnalyticField field = testing::sphere_field(0.6, with_gradient);
    return dual_contour(field, testing::uniform_octree(field, {-1, -1, -1}, 2.0, depth), 30.0);
}

}  // namespace

TEST_CASE("an octree without surface leaves gives an empty mesh and no field call") {
    AnalyticField field = testing::sphere_field(5.0, true);  // every corner inside
    const Octree tree = testing::uniform_octree(field, {-1, -1, -1}, 2.0, 2);
    field.batch_sizes.clear();
    const Mesh mesh = dual_contour(field, tree, 30.0);
    CHECK(mesh.vertices.empty());
    CHECK(mesh.triangles.empty());
    CHECK(field.batch_sizes.empty());
}

TEST_CASE("a uniform sphere is closed, consistently wound and faces outward") {
    const Mesh mesh = sphere_mesh(true);
    REQUIRE(mesh.triangles.size() > 100);
    // Counts edges with their direction: triangle (a, b, c) adds (a, b), (b, c) and (c, a).
    // Neighbours in a closed, consistently wound mesh run through their common edge in opposite
    // directions, so a count of 2 means a flipped triangle or an overfull edge, and a missing
    // reverse a hole or a flip.
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
    for (const auto& t : mesh.triangles) {
        for (int i = 0; i < 3; ++i) ++directed[{t[i], t[(i + 1) % 3]}];
        const Vector3 n = normal_of(mesh, t);
        const Vector3& c = mesh.vertices[t[0]];
        // The sphere is centred at the origin, so a vertex's position is also its outward
        // direction.
        CHECK(n.x * c.x + n.y * c.y + n.z * c.z > 0.0);
    }
    for (const auto& [edge, count] : directed) {
        CHECK(count == 1);
        CHECK(directed.count({edge.second, edge.first}) == 1);
    }
    for (const Vector3& v : mesh.vertices) {
        CHECK(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) == doctest::Approx(0.6).epsilon(1e-6));
    }
}

TEST_CASE("field calls: 8 bisection batches, one normal batch, three projection batches") {
    for (bool with_gradient : {true, false}) {
        AnalyticField field = testing::sphere_field(0.6, with_gradient);
        const Octree tree = testing::uniform_octree(field, {-1, -1, -1}, 2.0, 3);
        field.batch_sizes.clear();
        const Mesh mesh = dual_contour(field, tree, 30.0);
        const std::vector<std::size_t>& b = field.batch_sizes;
        // With gradients 8 + 1 + 3 = 12 calls. Without them the normal batch and each projection
        // batch bring a second batch of difference samples: 8 + 2 + 3 * 2 = 16.
        REQUIRE(b.size() == (with_gradient ? 12u : 16u));
        const std::size_t n = b[0];
        for (int i = 0; i < 9; ++i) CHECK(b[i] == n);
        std::size_t k = 9;
        if (!with_gradient) CHECK(b[k++] == 6 * n);
        const std::size_t v = mesh.vertices.size();  // one closed part: nothing was filtered
        for (int it = 0; it < 3; ++it) {
            CHECK(b[k++] == v);
            if (!with_gradient) CHECK(b[k++] == 6 * v);
        }
    }
}

TEST_CASE("an exception in any field call ends the extraction with that exception") {
    for (int call = 0; call < 16; ++call) {
        AnalyticField field = testing::sphere_field(0.6, false);
        const Octree tree = testing::uniform_octree(field, {-1, -1, -1}, 2.0, 3);
        field.batch_sizes.clear();
        field.fail_at_call = call;
        CHECK_THROWS_WITH_AS(dual_contour(field, tree, 30.0), "field failed", std::runtime_error);
        // The field logs the failing call too, so call + 1 entries show that no batch was
        // requested after the throw.
        CHECK(field.batch_sizes.size() == static_cast<std::size_t>(call + 1));
    }
}

TEST_CASE("the mesh is bit-identical with one worker and with all of them") {
    auto bits_equal = [](const Mesh& a, const Mesh& b) {
        // memcmp tells -0.0 from 0.0, which == would not; the size test before it keeps the read
        // within both arrays.
        return a.triangles == b.triangles && a.vertices.size() == b.vertices.size() &&
               std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(Vector3)) == 0;
    };
    AnalyticField field = testing::box_field(0.55);
    const Octree tree = testing::uniform_octree(field, {-1, -1, -1}, 2.0, 5);
    const Mesh parallel = dual_contour(field, tree, 30.0);
    Mesh serial;
    {
        // The limit holds while this object lives, so the inner scope ends it before later tests
        // run.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        serial = dual_contour(field, tree, 30.0);
    }
    REQUIRE(parallel.triangles.size() > 1000);
    CHECK(bits_equal(parallel, serial));
}

TEST_CASE("plane: every triangle faces +x, the outside") {
    AnalyticField field = testing::plane_field(0.1, true);
    const Mesh mesh = dual_contour(field, testing::uniform_octree(field, {-1, -1, -1}, 2.0, 3), 30.0);
    // 8 x 8 cells in the crossed layer: 7 x 7 interior edges make quads.
    CHECK(mesh.triangles.size() == 2 * 7 * 7);
    for (const auto& t : mesh.triangles) {
        const Vector3 n = normal_of(mesh, t);
        CHECK(n.x > 0.0);
        CHECK(std::abs(n.y) < 1e-9);
        CHECK(std::abs(n.z) < 1e-9);
    }
    for (const Vector3& v : mesh.vertices) CHECK(v.x == doctest::Approx(0.1));
}

TEST_CASE("a surface crossing only cube-boundary edges keeps its vertices without triangles") {
    // Inside only at the lattice corner (0, 0, 0) of a 2 x 2 x 2 grid.
    AnalyticField field;
    // The value is -0.1 at the origin and at least 0.4 at the other lattice corners, so a single
    // cell has sign changes.
    field.value = [](const Vector3& p) { return p.x + p.y + p.z - 0.1; };
    field.gradient = [](const Vector3&) { return Vector3{1, 1, 1}; };
    const Mesh mesh = dual_contour(field, testing::uniform_octree(field, {0, 0, 0}, 1.0, 1), 30.0);
    CHECK(mesh.vertices.size() == 1);
    CHECK(mesh.triangles.empty());
}

TEST_CASE("a NaN cube origin fails at the clamp box") {
    AnalyticField field = testing::plane_field(0.1, true);
    Octree tree = testing::uniform_octree(field, {-1, -1, -1}, 2.0, 1);
    // Set after the build, so the leaves keep valid corner values and signs and the NaN enters
    // through positions alone.
    tree.cube_origin.x = std::numeric_limits<double>::quiet_NaN();
    CHECK_THROWS_WITH_AS(dual_contour(field, tree, 30.0), "min > max, or either was NaN. min = NaN, max = NaN",
                         InternalFailure);
}

TEST_CASE("box corners are reproduced as sharp features") {
    AnalyticField field = testing::box_field(0.55);
    const Mesh mesh = dual_contour(field, testing::uniform_octree(field, {-1, -1, -1}, 2.0, 4), 30.0);
    // The cell at the box corner spans [0.5, 0.625] on each axis. The mean of its three crossings
    // would lie about 0.058 from the corner at 0.55, nearly half a cell, while the bound below is
    // 0.00625: averaging cannot pass.
    const double cell = 2.0 / 16;
    for (double sx : {-1.0, 1.0}) {
        for (double sy : {-1.0, 1.0}) {
            for (double sz : {-1.0, 1.0}) {
                double best = 1e9;
                for (const Vector3& v : mesh.vertices) {
                    best = std::min(best, std::hypot(v.x - sx * 0.55, v.y - sy * 0.55, v.z - sz * 0.55));
                }
                CHECK(best < 0.05 * cell);
            }
        }
    }
}
