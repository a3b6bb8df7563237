/*
 * Checks octree construction from two sides: the batches of points a build asks of the field, and
 * the tree it leaves behind. Most tests hand a RecordingEvaluator to build_octree, then read its
 * recorded batches together with the result's evaluation count, blocks and leaves. The band test
 * instead runs the stages itself, in the order initial grid, uniform tree, level refinement,
 * surface band, with one octree and one corner cache carried through them all. The remaining tests
 * call the argument checks, the refinement predicates and the growth forecast directly, on inputs
 * small enough to work out by hand.
 */
#include <doctest/doctest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <cstring>

#include <tbb/global_control.h>

#include "octree/band.hpp"
#include "octree/build.hpp"
#include "octree/forecast.hpp"
#include "octree/initial_grid.hpp"
#include "octree/refine.hpp"
#include "octree/stats.hpp"
#include "support/errors.hpp"
#include "test_octree_fixture.hpp"

using namespace voxtrel;
using voxtrel::testing::RecordingEvaluator;

namespace {

// Already a cube, so the octree's cube is the box itself with edge 2: a cell at depth d has edge 2
// / 2^d, for example 0.5 at depth 2.
const BoundingBox unit_box{{-1, -1, -1}, {1, 1, 1}};

// Negative inside radius 0.6 and positive outside, so with iso value 0 the surface lies wholly
// within unit_box.
double sphere(const Vector3& p) { return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z) - 0.6; }

// Field batches proper: with gradients every batch; without, every other
// one (each followed by its 6N stencil batch, which is checked here).
std::vector<std::vector<Vector3>> field_batches(const RecordingEvaluator& eval) {
    if (eval.gives_gradients) return eval.batches;
    std::vector<std::vector<Vector3>> batches;
    // Must stop the test when it fails: the loop reads batch b + 1, which an odd count would put
    // past the end.
    REQUIRE(eval.batches.size() % 2 == 0);
    for (std::size_t b = 0; b < eval.batches.size(); b += 2) {
        CHECK(eval.batches[b + 1].size() == 6 * eval.batches[b].size());
        batches.push_back(eval.batches[b]);
    }
    return batches;
}

// Counts points by exact coordinates, with no tolerance. The result equals the summed batch sizes
// only if no point was asked for twice, which is how the callers detect a repeated evaluation.
std::size_t distinct_points(const std::vector<std::vector<Vector3>>& batches) {
    std::set<std::tuple<double, double, double>> seen;
    for (const auto& batch : batches)
        for (const Vector3& p : batch) seen.insert({p.x, p.y, p.z});
    return seen.size();
}

}  // namespace

// With no gradients from the field, each of the 8 corners costs one value and six stencil points:
// 8 + 6 * 8 = 56, in two batches. The corner at the origin has value -0.6 and the other seven are
// at least 0.4, so the root is a Surface leaf, and with max_depth 0 it is never split into a
// block.
TEST_CASE("depth 0 evaluates the eight root corners, 56 evaluations without field gradients") {
    for (const bool gradients : {true, false}) {
        RecordingEvaluator eval(sphere, gradients);
        const BuildResult r = build_octree(eval, {{0, 0, 0}, {1, 1, 1}}, 0, 0, 0.0, 30.0, false);
        CHECK(r.evaluations == (gradients ? 8u : 56u));
        CHECK(eval.batches.size() == (gradients ? 1u : 2u));
        CHECK(r.octree.blocks.empty());
        CHECK(r.octree.root.kind == NodeKind::Surface);
    }
}

TEST_CASE("the initial grid is one batch, x fastest, then y, then z, on the max_depth lattice") {
    RecordingEvaluator eval(sphere);
    const BuildResult r = build_octree(eval, {{0, 0, 0}, {4, 2, 2}}, 2, 4, 0.0, 30.0, false);
    // Guards the access to batches[0]; the size check below does the same for the fixed indices up
    // to 124.
    REQUIRE(!eval.batches.empty());
    const std::vector<Vector3>& grid = eval.batches[0];
    REQUIRE(grid.size() == 125);
    // Cube: origin (0, -1, -1), edge 4; lattice step 0.25; grid step 1.
    CHECK(grid[0].x == 0.0);
    // min_depth 2 gives 4 cells and so 5 points an axis, and point (i, j, k) sits at index i + 5 *
    // j + 25 * k. Index 5 is therefore the first step in y, 25 the first in z, and 124 = 4 + 20 +
    // 100 the far corner.
    CHECK(grid[0].y == -1.0);
    CHECK(grid[1].x == 1.0);
    CHECK(grid[5].x == 0.0);
    CHECK(grid[5].y == 0.0);
    CHECK(grid[25].z == 0.0);
    CHECK(grid[124].x == 4.0);
    CHECK(grid[124].z == 3.0);
    CHECK(r.octree.cube_size == 4.0);
}

// With min_depth equal to max_depth the initial grid is the whole lattice: (2^3 + 1)^3 = 729
// points. The constant fields have no surface, so nothing is added later, and the octets merge
// upwards until the root alone is left.
TEST_CASE("uniform builds evaluate (2^d + 1)^3 points whatever the field, and collapse uniform octets") {
    const voxtrel::testing::Field outside = [](const Vector3&) { return 1.0; };
    const voxtrel::testing::Field inside = [](const Vector3&) { return -1.0; };
    for (const auto& field : {outside, inside}) {
        RecordingEvaluator eval(field);
        const BuildResult r = build_octree(eval, unit_box, 3, 3, 0.0, 30.0, false);
        CHECK(r.evaluations == 729);
        const OctreeStats stats = collect_stats(r.octree);
        CHECK(stats.interior_nodes == 0);
        // The sum covers both fields: the one leaf is Empty for the positive field and Full for
        // the negative one.
        CHECK(stats.empty_leaves + stats.full_leaves == 1);
    }
}

TEST_CASE("each lattice point is evaluated once per build, one batch per level or pass") {
    for (const bool balance : {false, true}) {
        for (const bool gradients : {true, false}) {
            CAPTURE(balance);
            CAPTURE(gradients);
            RecordingEvaluator eval(sphere, gradients);
            const BuildResult r = build_octree(eval, unit_box, 2, 5, 0.0, 30.0, balance);
            // Stencil batches have to be dropped first: their points are offset from the lattice
            // and would upset both the distinct count and the total.
            const auto batches = field_batches(eval);
            std::size_t total = 0;
            for (const auto& b : batches) total += b.size();
            // A lattice point sampled by two passes would be counted twice in total but once in
            // the set, so equality proves that later passes reuse cached corners.
            CHECK(distinct_points(batches) == total);
            // The factor 7 is one value plus six stencil points for each sample.
            CHECK(r.evaluations == (gradients ? 1 : 7) * total);
            CHECK(batches[0].size() == 125);
            // The band pass brings the surface to max_depth; balancing does not.
            CHECK(collect_stats(r.octree).max_surface_depth == (balance ? 4 : 5));
        }
    }
}

TEST_CASE("balancing makes the same samples regardless of how gradients arrive") {
    RecordingEvaluator with(sphere, true);
    RecordingEvaluator without(sphere, false);
    const BuildResult a = build_octree(with, unit_box, 1, 4, 0.0, 30.0, true);
    const BuildResult b = build_octree(without, unit_box, 1, 4, 0.0, 30.0, true);
    CHECK(a.octree.blocks.size() == b.octree.blocks.size());
    // Compares the batches without their stencils; the raw count of the second evaluator is twice
    // its number of field batches.
    CHECK(field_batches(with).size() == field_batches(without).size());
}

// One evaluator serves all the refused calls, so a single look at its batches afterwards shows
// that none of them reached the field.
TEST_CASE("arguments are refused before the field is called") {
    RecordingEvaluator eval(sphere);
    CHECK_THROWS_WITH_AS(build_octree(eval, unit_box, 0, 32, 0.0, 30.0, false),
                         "max_depth (32) must be at most 31: corner coordinates are 32-bit lattice indices",
                         ValueError);
    CHECK_THROWS_WITH_AS(build_octree(eval, unit_box, 5, 3, 0.0, 30.0, false),
                         "min_depth (5) must not be greater than max_depth (3)", ValueError);
    CHECK_THROWS_WITH_AS(build_octree(eval, {{1, 1, 1}, {0, 0, 0}}, 0, 3, 0.0, 30.0, false),
                         "bbox_max (0, 0, 0) lies below bbox_min (1, 1, 1) on every axis", ValueError);
    // The depths themselves are allowed here, but an initial grid of (2^31 + 1)^3 points, about
    // 10^28, cannot fit in memory. The refusal has to come before any attempt to allocate it.
    CHECK_THROWS_AS(build_octree(eval, unit_box, 31, 31, 0.0, 30.0, false), MemoryLimit);
    // Has to stay ahead of the next build, which is accepted and does record batches.
    CHECK(eval.batches.empty());
    // Inverted on some axes only: built through the largest extent.
    CHECK_NOTHROW(build_octree(eval, {{1, 0, 1}, {0, 1, 0}}, 0, 1, 0.0, 30.0, false));
}

// Pins both sides of the limit: memory for exactly 4913 points is accepted, memory for one point
// less is refused.
TEST_CASE("the initial grid is refused when its working memory exceeds the given memory") {
    const double per_point = kInitialGridBytesPerPoint;
    // min_depth 4: 17^3 = 4913 points.
    CHECK_NOTHROW(check_build_arguments(unit_box, 4, 4, 4913 * per_point));
    CHECK_THROWS_WITH_AS(check_build_arguments(unit_box, 4, 4, 4912 * per_point),
                         doctest::Contains("min_depth 4 needs an initial grid of 4913 points"), MemoryLimit);
}

// Starts from eight equal gradients and changes one or two at a time, so that each check isolates
// one reason to refine. The gradients are reset before the normals part and again before the NaN
// part, since a leftover long vector would trip the ratio test first.
TEST_CASE("the Surface refinement tests: four-fold gradient ratio, normals spread, NaN") {
    const double cos30 = cos_threshold_of(30.0);
    CHECK(cos30 == doctest::Approx(0.8660254));
    std::array<Vector3, 8> g;
    for (auto& v : g) v = {0, 0, 1};
    CHECK_FALSE(surface_leaf_needs_refinement(g, cos30));

    // The longest gradient is exactly 4 times the shortest, which still passes: the limit is
    // strict, and the slightest excess on the next change refines.
    g[3] = {0, 0, 4};
    CHECK_FALSE(surface_leaf_needs_refinement(g, cos30));
    g[3] = {0, 0, 4.000001};
    CHECK(surface_leaf_needs_refinement(g, cos30));

    // Two normals 31 degrees apart refine; 29 degrees do not.
    for (auto& v : g) v = {0, 0, 1};
    const double pi = 3.141592653589793;
    // Tilted in the x-z plane with its length kept at 1, so only the angle can decide. cos 31 =
    // 0.857 is below the threshold 0.866 and refines; cos 29 = 0.875 is above it and does not.
    g[5] = {std::sin(31 * pi / 180), 0, std::cos(31 * pi / 180)};
    CHECK(surface_leaf_needs_refinement(g, cos30));
    g[5] = {std::sin(29 * pi / 180), 0, std::cos(29 * pi / 180)};
    CHECK_FALSE(surface_leaf_needs_refinement(g, cos30));

    // NaN gradients take no part; zero gradients give no normal and fail the
    // ratio's lower bound.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto& v : g) v = {0, 0, 1};
    g[0] = {nan, 0, 0};
    CHECK_FALSE(surface_leaf_needs_refinement(g, cos30));
    g[0] = {0, 0, 0};
    // Lengths 100 and 1 would refine on their own. The zero gradient in g[0] makes the shortest
    // length 0, and that switches the ratio test off for the whole leaf.
    g[1] = {0, 0, 100};
    CHECK_FALSE(surface_leaf_needs_refinement(g, cos30));
    // A NaN angle threshold does not force a split either.
    CHECK_FALSE(surface_leaf_needs_refinement(g, nan));
}

// The tree is just its root leaf, Empty because every corner value is positive. The test weighs
// the smallest corner distance from the iso value against how far the field could change across
// the cell, judged from the gradient length.
TEST_CASE("the proximity test of uniform leaves") {
    voxtrel::testing::HandTree tree(2, [](const Vector3& p) { return p.x + 1.0; });
    // Corner values 1..2 at depth 0 (edge 1): dmin 1; gradient length 1 (set
    // by the fixture); edge * sqrt(3) * 1.5 = 2.598 > 1 refines.
    CHECK(uniform_leaf_needs_refinement(tree.octree, tree.cache, {0, 0, 0, 0}));
    for (std::uint32_t i = 0; i < tree.cache.size(); ++i) tree.cache.set_gradient(i, {0, 0, 0.3});
    // 1.732 * 0.45 = 0.779 < 1.
    CHECK_FALSE(uniform_leaf_needs_refinement(tree.octree, tree.cache, {0, 0, 0, 0}));
    // All corner values become NaN while the gradients stay, so no corner gives a distance to
    // compare and the leaf is left alone.
    for (std::uint32_t i = 0; i < tree.cache.size(); ++i) {
        tree.cache.set(i, {std::numeric_limits<double>::quiet_NaN(), {0, 0, 0.3}, true});
    }
    CHECK_FALSE(uniform_leaf_needs_refinement(tree.octree, tree.cache, {0, 0, 0, 0}));
}

TEST_CASE("adaptive refinement follows the surface, coarse far from it") {
    RecordingEvaluator eval(sphere);
    const BuildResult r = build_octree(eval, unit_box, 2, 6, 0.0, 30.0, false);
    const OctreeStats stats = collect_stats(r.octree);
    CHECK(stats.max_surface_depth == 6);
    // Every Surface leaf lies at max_depth after the band pass, and every
    // face neighbour of one is a leaf at max_depth too; far from the surface
    // leaves stay coarse.
    std::size_t coarse = 0;
    for (const CellCoord& c : collect_leaves(r.octree)) {
        const FoundNode f = find_node(r.octree, c);
        // Depth 3 is halfway from min_depth 2 to max_depth 6, so some regions must have stopped
        // well short of the finest cells.
        if (c.depth <= 3) ++coarse;
        if (f.node.kind != NodeKind::Surface) continue;
        CHECK(c.depth == 6);
        // There are 2^6 = 64 cells an axis at depth 6, so a cell with x = 63 has no neighbour on
        // its +x side. A result of 6 levels means the descent went all the way down; a coarser
        // leaf in that place would end it earlier with a smaller number.
        if (c.x + 1 < 64) CHECK(find_node(r.octree, {c.x + 1, c.y, c.z, 6}).levels == 6);
    }
    CHECK(coarse > 0);
}

// Thread scheduling must not show in the result. The comparison is bitwise and includes block and
// leaf indices, so it demands the same order of creation and not merely an equivalent tree.
TEST_CASE("construction gives the same batches and tree with one worker and with all of them") {
    // Deep enough that the band and the balancing passes work in many runs.
    const auto ellipsoid = [](const Vector3& p) {
        return std::sqrt(p.x * p.x / 0.5 + p.y * p.y / 0.3 + (p.z - 0.1) * (p.z - 0.1) / 0.4) - 1.0;
    };
    for (const bool balance : {false, true}) {
        CAPTURE(balance);
        RecordingEvaluator parallel_eval(ellipsoid);
        const BuildResult parallel = build_octree(parallel_eval, unit_box, 2, 7, 0.0, 30.0, balance);
        RecordingEvaluator serial_eval(ellipsoid);
        // Declared outside the inner scope because the result has to outlive the thread limit.
        BuildResult serial;
        {
            // The limit holds only while this object lives. The closing brace lifts it, so the
            // parallel build of the next round runs with all workers again.
            tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
            serial = build_octree(serial_eval, unit_box, 2, 7, 0.0, 30.0, balance);
        }
        // More leaves than one run of the parallel passes holds.
        REQUIRE(parallel.octree.surface_leaves.size() > 8000);
        CHECK(parallel.evaluations == serial.evaluations);
        // Collected into one flag, which also ends the loop at the first difference, instead of a
        // CHECK for every batch.
        bool same_batches = parallel_eval.batches.size() == serial_eval.batches.size();
        for (std::size_t b = 0; same_batches && b < parallel_eval.batches.size(); ++b) {
            const auto& x = parallel_eval.batches[b];
            const auto& y = serial_eval.batches[b];
            // The sizes are compared first: memcmp reads x.size() points from both arrays and
            // would run past a shorter y.
            same_batches = x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(Vector3)) == 0;
        }
        CHECK(same_batches);
        // Equal sizes are a precondition of the loops below, which index the serial tree by the
        // parallel tree's sizes.
        bool same_tree = parallel.octree.blocks.size() == serial.octree.blocks.size() &&
                         parallel.octree.surface_leaves.size() == serial.octree.surface_leaves.size();
        for (std::size_t i = 0; same_tree && i < parallel.octree.blocks.size(); ++i) {
            for (int c = 0; c < 8; ++c) {
                same_tree = same_tree && parallel.octree.blocks[i][c].kind == serial.octree.blocks[i][c].kind &&
                            parallel.octree.blocks[i][c].index == serial.octree.blocks[i][c].index;
            }
        }
        for (std::size_t i = 0; same_tree && i < parallel.octree.surface_leaves.size(); ++i) {
            const SurfaceLeaf& a = parallel.octree.surface_leaves[i];
            const SurfaceLeaf& b = serial.octree.surface_leaves[i];
            same_tree = a.sign_mask == b.sign_mask && a.has_gradients == b.has_gradients &&
                        std::memcmp(a.corner_values.data(), b.corner_values.data(), sizeof a.corner_values) == 0;
        }
        CHECK(same_tree);
    }
}

TEST_CASE("the economical band starts from the last level's splits as from a walk over every leaf") {
    // Bumps too narrow for the refinement's bounds, so the band splits
    // over several passes.
    const auto wavy = [](const Vector3& p) { return std::sin(29 * p.x) * std::sin(29 * p.y) * std::sin(29 * p.z) + 0.3; };
    Octree octree;
    octree.cube_origin = {-1, -1, -1};
    octree.cube_size = 2.0;
    octree.min_depth = 2;
    octree.max_depth = 6;
    CornerCache cache;
    cache.estimate_missing_gradients = false;
    cache.stop_keeping_gradients();
    RecordingEvaluator eval(wavy);
    std::uint64_t evaluations = 0;
    sample_initial_grid(eval, octree, cache, evaluations);
    build_uniform_tree(octree, cache, RefinementRule{});
    LeafSplitter splitter;
    // cos(pi / 6) is the cosine of 30 degrees, the angle the other tests pass to build_octree.
    const LevelSplits last = refine_levels(eval, octree, cache, {std::cos(M_PI / 6), true, false}, splitter,
                                           evaluations);
    // With no splits on the last level, the run that starts from them would have nothing to start
    // from.
    REQUIRE(!last.cells.empty());

    // Copied after the level refinement and before either band run, so both begin from the same
    // tree and cache. Taken any later, the copy would already hold the first run's splits.
    Octree walked = octree;
    CornerCache walked_cache = cache;
    LeafSplitter walked_splitter;
    RecordingEvaluator from_parents(wavy);
    RecordingEvaluator from_walk(wavy);
    refine_surface_band(from_parents, octree, cache, splitter, evaluations, true, &last);
    // The null pointer in place of the last level's splits selects the walk over every leaf. Both
    // runs add to the same evaluations counter, so the comparison rests on the recorded batches
    // and not on that count.
    refine_surface_band(from_walk, walked, walked_cache, walked_splitter, evaluations, true, nullptr);
    // Makes sure the band really took several passes; a single pass would not show whether later
    // ones continue alike from both starts.
    CHECK(from_parents.batches.size() > 2);
    REQUIRE(from_parents.batches.size() == from_walk.batches.size());
    for (std::size_t b = 0; b < from_walk.batches.size(); ++b) {
        REQUIRE(from_parents.batches[b].size() == from_walk.batches[b].size());
        CHECK(std::memcmp(from_parents.batches[b].data(), from_walk.batches[b].data(),
                          from_walk.batches[b].size() * sizeof(Vector3)) == 0);
    }
    REQUIRE(octree.blocks.size() == walked.blocks.size());
    REQUIRE(octree.surface_leaves.size() == walked.surface_leaves.size());
    for (std::size_t b = 0; b < octree.blocks.size(); ++b) {
        for (int c = 0; c < 8; ++c) {
            CHECK(octree.blocks[b][c].kind == walked.blocks[b][c].kind);
            CHECK(octree.blocks[b][c].index == walked.blocks[b][c].index);
        }
    }
}

// With counts c0 to c3, the two readings are sqrt(c2 / c0) and sqrt(c3 / c1), the growth per level
// taken over two levels. For 1000, 4000, 8000, 8000 they are 2.83 and 1.41: growth is the latest,
// 1.41, and decline their ratio, 0.5. For 100, 100, 150, 300 they are 1.22 and 1.73: growth is the
// smaller, 1.22, and decline stays 1.
TEST_CASE("the adaptive forecast reads growth over two levels, at most 2, falling on where it falls") {
    struct Case {
        // Cells split on four successive levels, the coarsest first.
        std::array<double, 4> cells;
        bool known;
        double growth;
        double decline;
    };
    const Case cases[] = {
        // A crease: twice as many cells a level, kept.
        {{1000, 2000, 4000, 8000}, true, 2.0, 1.0},
        // Faster than a crease still forecasts 2.
        {{100, 400, 1600, 6400}, true, 2.0, 1.0},
        // A corner: the same cells every level.
        {{50, 50, 50, 50}, true, 1.0, 1.0},
        // Rising: the earlier, smaller reading, not falling.
        {{100, 100, 150, 300}, true, std::sqrt(1.5), 1.0},
        // Falling (a smooth surface winding down): the latest reading, falling by latest / before.
        {{1000, 4000, 8000, 8000}, true, std::sqrt(2.0), std::sqrt(2.0) / std::sqrt(8.0)},
        // A level that split nothing gives no forecast.
        {{0, 100, 200, 400}, false, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const std::optional<AdaptiveGrowth> growth = adaptive_growth(c.cells);
        // Stops the test on a mismatch, because the lines below dereference the optional.
        REQUIRE(growth.has_value() == c.known);
        if (!c.known) continue;
        CHECK(growth->growth == doctest::Approx(c.growth));
        CHECK(growth->decline == doctest::Approx(c.decline));
    }
    // Falling growth bounds the levels below: cells 1, 1.5, 1.125, 0.42, ...
    // times the first level's, where a steady rate keeps multiplying them.
    const AdaptiveGrowth steady{1.5, 1.0};
    const AdaptiveGrowth falling{1.5, 0.5};
    const double cells = 1e6;
    const double kept = adaptive_split_bytes(cells, 8, steady, 31, 0);
    const double winding = adaptive_split_bytes(cells, 8, falling, 31, 0);
    // From depth 8 to 31 there are 23 levels, so the cells form the geometric sum 1 + 1.5 + ... +
    // 1.5^22 = (1.5^23 - 1) / 0.5, about 22,400 times the first level's.
    CHECK(kept == doctest::Approx(cells * kSplitBytesPerCell * (std::pow(1.5, 23) - 1) / 0.5).epsilon(1e-5));
    // The growth is halved at each level, 1.5, 0.75, 0.375 and so on, so the sum settles quickly:
    // 1 + 1.5 + 1.125 + 0.422 + 0.079 + 0.007 = 4.13.
    CHECK(winding == doctest::Approx(cells * kSplitBytesPerCell * 4.134).epsilon(1e-3));
}
