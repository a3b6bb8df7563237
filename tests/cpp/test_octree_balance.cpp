#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "octree/balance.hpp"
#include "support/errors.hpp"
#include "test_octree_fixture.hpp"

using namespace voxtrel;
using voxtrel::testing::HandTree;
using voxtrel::testing::inside_only_at;
using voxtrel::testing::RecordingEvaluator;

namespace {

const voxtrel::testing::Field all_outside = [](const Vector3&) { return 1.0; };

// Every evaluated point is new: not in the cache before, not twice.
void check_points_new(const RecordingEvaluator& eval, const HandTree& before) {
    std::set<std::tuple<double, double, double>> seen;
    for (const auto& batch : eval.batches)
        for (const Vector3& p : batch) {
            CHECK(seen.insert({p.x, p.y, p.z}).second);
            const double n = double(std::uint64_t{1} << before.octree.max_depth);
            const CornerKey key{std::uint32_t(std::lround(p.x * n)), std::uint32_t(std::lround(p.y * n)),
                                std::uint32_t(std::lround(p.z * n))};
            CHECK_FALSE(before.cache.contains(key));
        }
}

}  // namespace

TEST_CASE("balancing leaves a tree alone when its leaves share a depth and none is Surface") {
    HandTree tree(2, all_outside);
    tree.split({0, 0, 0, 0});
    RecordingEvaluator eval(all_outside);
    CHECK(balance_octree(eval, tree.octree, tree.cache) == 0);
    CHECK(eval.batches.empty());
    CHECK(tree.octree.blocks.size() == 1);
}

TEST_CASE("a root leaf is never examined, even a Surface one") {
    HandTree tree(3, inside_only_at({0, 0, 0}));
    REQUIRE(tree.octree.root.kind == NodeKind::Surface);
    RecordingEvaluator eval(tree.field);
    CHECK(balance_octree(eval, tree.octree, tree.cache) == 0);
    CHECK(tree.octree.root.kind == NodeKind::Surface);
}

TEST_CASE("face balancing splits a leaf two levels coarser than its neighbour, once per pass") {
    // Depth-3 leaves around the centre face the depth-1 cells 1, 2 and 4,
    // each reached from four leaves.
    HandTree tree(3, all_outside);
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    tree.split({1, 1, 1, 2});
    const HandTree before = tree;
    RecordingEvaluator eval(all_outside);
    const std::uint64_t spent = balance_faces(eval, tree.octree, tree.cache);
    CHECK(eval.batches.size() == 1);
    CHECK(spent == eval.evaluated_points());
    check_points_new(eval, before);
    REQUIRE(tree.octree.blocks.size() == 6);
    CHECK(tree.at(2, 0, 0, 2).levels == 2);
    CHECK(tree.at(0, 2, 0, 2).levels == 2);
    CHECK(tree.at(0, 0, 2, 2).levels == 2);
    CHECK(tree.at(2, 2, 0, 2).levels == 1);  // cell 3 only touches along an edge
    // Blocks follow the order of first marking: -x/+x before -y/+y before -z/+z.
    CHECK(tree.at(1, 0, 0, 1).node.index == 3);
    CHECK(tree.at(0, 1, 0, 1).node.index == 4);
    CHECK(tree.at(0, 0, 1, 1).node.index == 5);
}

TEST_CASE("a one-level step between two non-Surface leaves stays") {
    HandTree tree(2, all_outside);
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    RecordingEvaluator eval(all_outside);
    CHECK(balance_octree(eval, tree.octree, tree.cache) == 0);
    CHECK(tree.octree.blocks.size() == 2);
}

TEST_CASE("an Empty leaf one level coarser than a Surface neighbour is split") {
    // Only the lattice point (1, 1, 1) of depth 2 is inside: the Surface
    // leaves around it face the Empty depth-1 cells 1, 2 and 4.
    HandTree tree(2, inside_only_at({0.25, 0.25, 0.25}));
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    REQUIRE(tree.at(1, 0, 0, 1).node.kind == NodeKind::Empty);
    RecordingEvaluator eval(tree.field);
    balance_faces(eval, tree.octree, tree.cache);
    CHECK(eval.batches.size() == 1);
    REQUIRE(tree.octree.blocks.size() == 5);
    CHECK(tree.at(1, 0, 0, 1).node.index == 2);
    CHECK(tree.at(0, 1, 0, 1).node.index == 3);
    CHECK(tree.at(0, 0, 1, 1).node.index == 4);
}

TEST_CASE("a Surface leaf beside a subdivided neighbour with surface below splits itself, pass after pass") {
    // The cube centre is inside: all eight depth-1 cells are Surface. Once
    // cell 0 is split, its face neighbours follow, then theirs.
    HandTree tree(2, inside_only_at({0.5, 0.5, 0.5}));
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    RecordingEvaluator eval(tree.field);
    balance_faces(eval, tree.octree, tree.cache);
    CHECK(eval.batches.size() == 3);
    CHECK(tree.octree.blocks.size() == 9);
    CHECK(tree.at(1, 1, 1, 1).node.index == 8);  // the far corner cell comes last
}

TEST_CASE("a Surface leaf beside a subdivided neighbour without surface below stays") {
    // Only the cube corner (1, 0, 0) is inside: cell 1 is Surface, cell 0 is
    // split into Empty children.
    HandTree tree(2, inside_only_at({1, 0, 0}));
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    REQUIRE(tree.at(1, 0, 0, 1).node.kind == NodeKind::Surface);
    RecordingEvaluator eval(tree.field);
    CHECK(balance_faces(eval, tree.octree, tree.cache) == 0);
    CHECK(tree.octree.blocks.size() == 2);
}

TEST_CASE("a pass whose corners are all cached splits without calling the field") {
    HandTree tree(3, all_outside);
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    tree.split({1, 1, 1, 2});
    tree.cache_whole_lattice();
    RecordingEvaluator eval(all_outside);
    CHECK(balance_octree(eval, tree.octree, tree.cache) == 0);
    CHECK(eval.batches.empty());
    CHECK(tree.octree.blocks.size() == 6);
}

TEST_CASE("without field gradients a pass costs n + 6n evaluations") {
    HandTree tree(3, all_outside);
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    tree.split({1, 1, 1, 2});
    RecordingEvaluator eval(all_outside, false);
    const std::uint64_t spent = balance_octree(eval, tree.octree, tree.cache);
    REQUIRE(eval.batches.size() == 2);
    CHECK(eval.batches[1].size() == 6 * eval.batches[0].size());
    CHECK(spent == 7 * eval.batches[0].size());
    // The estimate filled in every new sample's gradient.
    for (const CornerKey& key : {CornerKey{4, 0, 0}, CornerKey{6, 2, 2}}) {
        REQUIRE(tree.cache.contains(key));
        CHECK(tree.cache.at(key).has_gradient);
    }
}

TEST_CASE("a field error ends balancing with that error and no split of the failing pass") {
    HandTree tree(3, all_outside);
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    tree.split({1, 1, 1, 2});
    struct Failing : Evaluator {
        BatchResult evaluate_batch(const std::vector<Vector3>&) override {
            throw PythonError(std::make_shared<int>(7));
        }
    } failing;
    CHECK_THROWS_AS(balance_octree(failing, tree.octree, tree.cache), PythonError);
    CHECK(tree.octree.blocks.size() == 3);
}

TEST_CASE("split_leaf reports a missing corner with its own message") {
    HandTree tree(2, all_outside);
    CHECK_THROWS_WITH_AS(split_leaf(tree.octree, tree.cache, {0, 0, 0, 0}),
                         "corner not in cache during balance subdivision", InternalFailure);
    CHECK(tree.octree.blocks.empty());
}

TEST_CASE("split_leaf leaves a cell that is already Interior alone") {
    HandTree tree(2, inside_only_at({0.5, 0.5, 0.5}));
    tree.split({0, 0, 0, 0});
    const std::size_t surface = tree.octree.surface_leaves.size();
    split_leaf(tree.octree, tree.cache, {0, 0, 0, 0});
    CHECK(tree.octree.blocks.size() == 1);
    CHECK(tree.octree.surface_leaves.size() == surface);
}

TEST_CASE("subtree_has_surface looks through Interior nodes") {
    HandTree tree(2, inside_only_at({0.25, 0.25, 0.25}));
    tree.split({0, 0, 0, 0});
    CHECK_FALSE(subtree_has_surface(tree.octree, tree.octree.root));
    tree.split({0, 0, 0, 1});
    CHECK(subtree_has_surface(tree.octree, tree.octree.root));
    CHECK_FALSE(subtree_has_surface(tree.octree, tree.at(1, 1, 1, 1).node));
}

// Crossing-edge refinement. Only the lattice point (2, 2, 0) of depth 2 is
// decisive; the Surface leaf (1, 1, 0) at depth 2 has three crossing edges
// ending there, whose other neighbours lie in the depth-1 leaves 2, 1 and 3.
TEST_CASE("crossing edges refine the coarse leaves around them; a NaN corner counts as outside") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [at_point, elsewhere] : {std::pair{-1.0, 1.0}, std::pair{nan, -1.0}}) {
    CAPTURE(at_point);
    HandTree tree(2, inside_only_at({0.5, 0.5, 0.0}, at_point, elsewhere));
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    REQUIRE(tree.at(1, 1, 0, 2).node.kind == NodeKind::Surface);
    const HandTree before = tree;
    RecordingEvaluator eval(tree.field);
    const std::uint64_t spent = refine_crossing_edges(eval, tree.octree, tree.cache);
    CHECK(eval.batches.size() == 1);
    CHECK(spent == eval.evaluated_points());
    check_points_new(eval, before);
    // Only the three coarse cells; the same-depth neighbours inside cell 0
    // already existed and were left alone.
    REQUIRE(tree.octree.blocks.size() == 5);
    CHECK(tree.at(0, 1, 0, 1).node.index == 2);
    CHECK(tree.at(1, 0, 0, 1).node.index == 3);
    CHECK(tree.at(1, 1, 0, 1).node.index == 4);
    }
}

TEST_CASE("a coarse leaf two levels above the Surface leaf is refined through both levels in one pass") {
    // max_depth 3, only the cube centre inside: the depth-3 Surface leaf
    // (3, 3, 3) has crossing edges into the depth-1 leaves of other octants.
    HandTree tree(3, inside_only_at({0.5, 0.5, 0.5}));
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    tree.split({1, 1, 1, 2});
    RecordingEvaluator eval(tree.field);
    refine_crossing_edges(eval, tree.octree, tree.cache);
    // Pass 1: the three crossing edges at corner 7 of leaf (3, 3, 3) reach
    // cells 6, 2, 4 (x edge), 5, 1 (y edge) and 3 (z edge), each refined by
    // two levels (nine blocks). Cell 7 touches (3, 3, 3) only at a corner and
    // is reached in pass 2 from the new Surface leaves.
    CHECK(eval.batches.size() == 2);
    CHECK(tree.octree.blocks.size() == 3 + 7 * 9);
    const int order[7] = {6, 2, 4, 5, 1, 3, 7};
    for (int k = 0; k < 7; ++k) {
        const int c = order[k];
        CHECK(tree.at(c & 1, (c >> 1) & 1, c >> 2, 1).node.index == 3 + 9 * k);
    }
    int deep_in_cell_3 = 0;
    for (const CellCoord& c : collect_leaves(tree.octree)) {
        if (c.depth == 3 && (c.x >> 2) == 1 && (c.y >> 2) == 1 && (c.z >> 2) == 0) ++deep_in_cell_3;
    }
    CHECK(deep_in_cell_3 == 64);
    // Blocks of one refined cell in pre-order: the cell's block, then its children's.
    const FoundNode cell3 = tree.at(1, 1, 0, 1);
    REQUIRE(cell3.node.kind == NodeKind::Interior);
    const ChildBlock& block = tree.octree.blocks[cell3.node.index];
    for (int c = 0; c < 8; ++c) {
        REQUIRE(block[c].kind == NodeKind::Interior);
        CHECK(block[c].index == cell3.node.index + 1 + c);
    }
}

TEST_CASE("crossing edges at the root or on the cube boundary mark nothing") {
    SUBCASE("a Surface root") {
        HandTree tree(2, inside_only_at({1, 1, 1}));
        RecordingEvaluator eval(tree.field);
        CHECK(refine_crossing_edges(eval, tree.octree, tree.cache) == 0);
        CHECK(eval.batches.empty());
    }
    SUBCASE("no Surface leaf") {
        HandTree tree(2, all_outside);
        tree.split({0, 0, 0, 0});
        RecordingEvaluator eval(all_outside);
        CHECK(refine_crossing_edges(eval, tree.octree, tree.cache) == 0);
        CHECK(tree.octree.blocks.size() == 1);
    }
    SUBCASE("edges along the cube's boundary edges") {
        // The inside point is the cube corner: every crossing edge lies on the
        // boundary, and all in-range neighbours exist at depth 1.
        HandTree tree(2, inside_only_at({0, 0, 0}));
        tree.split({0, 0, 0, 0});
        RecordingEvaluator eval(tree.field);
        CHECK(refine_crossing_edges(eval, tree.octree, tree.cache) == 0);
        CHECK(tree.octree.blocks.size() == 1);
    }
}
