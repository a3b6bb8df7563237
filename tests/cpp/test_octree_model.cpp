/*
 * Checks the octree's data model from the bottom up: how eight corner samples become a leaf, how
 * cells map to lattice keys and world points, and how splitting, lookup and statistics work on a
 * tree. Most trees are grown by HandTree, whose split caches the 27 points of a cell before
 * calling subdivide_leaf, which expects to find them. The corner cache and the chunked array are
 * then tested as containers on their own, and the last test compares NodeFinder with find_node on
 * a tree from build_octree.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <limits>

#include "octree/build.hpp"
#include "octree/stats.hpp"
#include "support/errors.hpp"
#include "test_octree_fixture.hpp"

using namespace voxtrel;
using voxtrel::testing::HandTree;

namespace {

// Gives each corner its own gradient, (i, 0, 1), and marks every one as present; a test that needs
// a missing gradient clears the flag itself.
std::array<CornerSample, 8> samples_with_values(std::array<double, 8> values) {
    std::array<CornerSample, 8> s;
    for (int i = 0; i < 8; ++i) s[i] = {values[i], {double(i), 0.0, 1.0}, true};
    return s;
}

// Passes pointers into s, so s has to outlive the call. A Surface result also appends a record to
// octree.surface_leaves, and the returned node's index refers to it.
OctreeNode leaf_of(Octree& octree, const std::array<CornerSample, 8>& s, double iso) {
    std::array<const CornerSample*, 8> p;
    for (int i = 0; i < 8; ++i) p[i] = &s[i];
    return make_leaf(octree, p, iso);
}

}  // namespace

// Guards the memory cost of a tree: the eight children of a split cell take 64 bytes.
TEST_CASE("nodes are eight bytes") { CHECK(sizeof(OctreeNode) == 8); }

TEST_CASE("make_leaf: the iso value and NaN are outside") {
    Octree octree;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Inside means strictly below the iso value, so corners equal to it count as outside. NaN
    // fails the same comparison and ends up outside too.
    CHECK(leaf_of(octree, samples_with_values({2, 2, 2, 2, 2, 2, 2, 2}), 2.0).kind == NodeKind::Empty);
    CHECK(leaf_of(octree, samples_with_values({nan, nan, nan, nan, nan, nan, nan, nan}), 0.0).kind ==
          NodeKind::Empty);
    CHECK(leaf_of(octree, samples_with_values({-1, -1, -1, -1, -1, -1, -1, -1}), 0.0).kind == NodeKind::Full);
    // One NaN among inside corners makes a Surface leaf with that bit clear.
    const OctreeNode node = leaf_of(octree, samples_with_values({-1, -1, -1, nan, -1, -1, -1, -1}), 0.0);
    REQUIRE(node.kind == NodeKind::Surface);
    // The three uniform leaves made above added no record; only Surface leaves do.
    CHECK(octree.surface_leaves.size() == 1);
    // Bit i of the mask is set when corner i is inside: 0xF7 is 1111 0111, with only bit 3, the
    // NaN corner, clear.
    CHECK(octree.surface_leaves[node.index].sign_mask == 0xF7);
}

TEST_CASE("make_leaf keeps values in corner order, marks gradients absent when one is missing") {
    Octree octree;
    auto s = samples_with_values({-1, 1, 2, 3, 4, 5, 6, 7});
    const OctreeNode full = leaf_of(octree, s, 0.0);
    REQUIRE(full.kind == NodeKind::Surface);
    // The reference is finished with before the next make_leaf appends to the same array.
    const SurfaceLeaf& a = octree.surface_leaves[full.index];
    CHECK(a.sign_mask == 1);
    CHECK(a.has_gradients);
    CHECK(a.corner_values[5] == 5.0);

    // One missing gradient out of eight clears the flag for the whole leaf.
    s[3].has_gradient = false;
    const OctreeNode partial = leaf_of(octree, s, 0.0);
    REQUIRE(partial.kind == NodeKind::Surface);
    CHECK(partial.index == 1);
    CHECK_FALSE(octree.surface_leaves[partial.index].has_gradients);
}

TEST_CASE("the cube is centred on the box, its edge the largest extent") {
    // The box has centre (1, 0.5, 0.5) and largest extent 2, so the origin is the centre minus 1
    // on each axis.
    const Cube cube = cube_of({{0, 0, 0}, {2, 1, 1}});
    CHECK(cube.size == 2.0);
    CHECK(cube.origin.x == 0.0);
    CHECK(cube.origin.y == -0.5);
    CHECK(cube.origin.z == -0.5);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An extent that is NaN is passed over: of 1, NaN and 3 the edge becomes 3. Only when all
    // three are NaN is the edge NaN as well.
    CHECK(cube_of({{0, nan, 0}, {1, 1, 3}}).size == 3.0);
    CHECK(std::isnan(cube_of({{nan, nan, nan}, {1, 1, 1}}).size));
    // Inverted on some axes: the largest extent still wins.
    CHECK(cube_of({{0, 0, 0}, {-5, 1, 0.5}}).size == 1.0);
}

TEST_CASE("corner keys and world points on the lattice") {
    // max_depth 0: the eight root corners, 0 or 1 per axis.
    const CellCoord root{};
    CHECK(corner_key(root, 0, 0) == CornerKey{0, 0, 0});
    // The bits of a corner index select the far side in x, y and z: 6 is binary 110, so x is near
    // and y and z are far.
    CHECK(corner_key(root, 6, 0) == CornerKey{0, 1, 1});
    // Corner 5 of cell (1, 2, 3) at depth 2 with max_depth 4 (shift 2).
    CHECK(corner_key({1, 2, 3, 2}, 5, 4) == CornerKey{8, 8, 16});
    // Coordinates double and the child's bits are added: (2, 4, 6) + (0, 1, 1).
    CHECK(child_cell({1, 2, 3, 2}, 6) == CellCoord{2, 5, 7, 3});

    Octree octree;
    octree.cube_origin = {-1.0, 0.5, 2.0};
    octree.cube_size = 3.0;
    octree.max_depth = 2;
    // Each coordinate is key / 2^max_depth * cube_size + origin, so x is 4 / 4 * 3 - 1 = 2. These
    // numbers are exact in binary, which is why plain equality is used.
    const Vector3 p = key_world_point(octree, {4, 1, 3});
    CHECK(p.x == 2.0);
    CHECK(p.y == 1.25);
    CHECK(p.z == 3.0 * 0.75 + 2.0);
    // The largest lattice is addressable.
    CHECK(corner_key({0x7fffffffu, 0, 0, 31}, 1, 31).x == 0x80000000u);
}

// The eight children have 64 corners between them but only 27 distinct points. Child 0 contributes
// 8, child 1 the 4 it does not share with child 0, and so on; the table has to list them in
// exactly that order.
TEST_CASE("the split points are listed in first-use order of the children's corners") {
    std::vector<int> expected;
    for (int c = 0; c < 8; ++c)
        for (int i = 0; i < 8; ++i) {
            const int p = child_corner_point(c, i);
            if (std::find(expected.begin(), expected.end(), p) == expected.end()) expected.push_back(p);
        }
    REQUIRE(expected.size() == 27);
    for (int k = 0; k < 27; ++k) CHECK(SplitPointOrder[k] == expected[k]);
}

TEST_CASE("subdivide_leaf on the root, find_node and collect_leaves") {
    // The one inside point is the centre of the cube. It is not a root corner, so the root starts
    // out Empty, yet after one split it is a corner of all eight children, which makes each of
    // them Surface.
    HandTree tree(2, voxtrel::testing::inside_only_at({0.5, 0.5, 0.5}));
    CHECK(collect_leaves(tree.octree) == std::vector<CellCoord>{{0, 0, 0, 0}});
    CHECK(tree.octree.root.kind == NodeKind::Empty);

    tree.split({0, 0, 0, 0});
    CHECK(tree.octree.root.kind == NodeKind::Interior);
    CHECK(tree.octree.root.index == 0);
    for (const OctreeNode& child : tree.octree.blocks[0]) CHECK(child.kind == NodeKind::Surface);

    tree.split({1, 0, 0, 1});
    const std::vector<CellCoord> leaves = collect_leaves(tree.octree);
    // Splitting one of the eight leaves replaces it with eight: 8 - 1 + 8 = 15. Of the new ones
    // only (2, 1, 1) at depth 2 touches the centre.
    REQUIRE(leaves.size() == 15);
    CHECK(leaves[0] == CellCoord{0, 0, 0, 1});
    CHECK(leaves[1] == CellCoord{2, 0, 0, 2});  // children of cell 1 come next, in order
    CHECK(leaves[8] == CellCoord{3, 1, 1, 2});
    CHECK(leaves[9] == CellCoord{0, 1, 0, 1});

    // Towards a cell under a coarser leaf: stops there, fewer levels.
    const FoundNode coarse = tree.at(1, 3, 0, 2);
    CHECK(coarse.levels == 1);
    CHECK(coarse.node.kind == NodeKind::Surface);
    CHECK(coarse.slot.block == 0);
    CHECK(coarse.slot.child == 2);
    // The cell itself when the tree is that deep; Interior when finer.
    CHECK(tree.at(3, 1, 0, 2).levels == 2);
    // The requested depth ends the descent even where the tree goes deeper, so the split cell is
    // returned itself and not one of its children.
    CHECK(tree.at(1, 0, 0, 1).node.kind == NodeKind::Interior);
    CHECK(tree.at(0, 0, 0, 0).levels == 0);

    const OctreeStats stats = collect_stats(tree.octree);
    CHECK(stats.interior_nodes == 2);
    CHECK(stats.surface_leaves == 8);  // 7 at depth 1, child 0 of cell 1 at depth 2
    CHECK(stats.empty_leaves == 7);
    CHECK(stats.full_leaves == 0);
    CHECK(stats.max_surface_depth == 2);
}

TEST_CASE("subdivide_leaf fails on a missing corner and leaves the tree as it was") {
    HandTree tree(1, [](const Vector3&) { return 1.0; });
    REQUIRE_FALSE(tree.cache.contains(CornerKey{1, 1, 1}));  // never cached: the centre
    // Called directly and not through tree.split, which would have cached the missing points
    // first. The two checks below require the failure to come before anything in the tree is
    // changed.
    CHECK_THROWS_WITH_AS(subdivide_leaf(tree.octree, tree.cache, {0, 0, 0, 0}),
                         "corner not in cache during subdivision", InternalFailure);
    CHECK(tree.octree.root.kind == NodeKind::Empty);
    CHECK(tree.octree.blocks.empty());
}

TEST_CASE("max_surface_depth stays 0 without Surface leaves") {
    HandTree tree(3, [](const Vector3&) { return -1.0; });
    tree.split({0, 0, 0, 0});
    tree.split({0, 0, 0, 1});
    tree.split({0, 0, 0, 2});
    const OctreeStats stats = collect_stats(tree.octree);
    // Each split turns one leaf into eight, a gain of 7: 1 + 3 * 7 = 22. The deepest of them are
    // at depth 3, but Full leaves do not count towards max_surface_depth.
    CHECK(stats.full_leaves == 22);
    CHECK(stats.interior_nodes == 3);
    CHECK(stats.max_surface_depth == 0);
}

TEST_CASE("the corner cache finds every key it was given, at any lattice depth, and no other") {
    // Keys of every class (trailing zero count), the origin, the far end of a
    // depth-31 lattice, and runs of neighbours that share blocks.
    std::vector<CornerKey> keys = {{0, 0, 0}, {1u << 31, 1u << 31, 1u << 31}, {1u << 31, 0, 0}, {0, 0, 1}};
    std::uint64_t state = 12345;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    };
    for (int t = 0; t <= 31; ++t) {
        for (int n = 0; n < 40; ++n) {
            // Allows values from 0 to 2^(31 - t), which after the shift by t stay within the far
            // end 2^31. At t = 31 only 0 is left, so the origin comes up again and again and tests
            // repeated insertion.
            const std::uint32_t limit = (std::uint32_t{1} << (31 - t)) | 1u;
            CornerKey k{(next() % limit) << t, (next() % limit) << t, (next() % limit) << t};
            keys.push_back(k);
        }
    }
    for (std::uint32_t z = 6; z < 11; ++z)
        for (std::uint32_t y = 14; y < 19; ++y)
            for (std::uint32_t x = 5; x < 12; ++x) keys.push_back({x, y, z});
    CornerCache cache;
    std::vector<std::uint32_t> expected;
    for (const CornerKey& k : keys) {
        // For a key already present, try_emplace returns the old index with inserted false. New
        // indices are dense and count up from 0, as the size check shows.
        const auto [index, inserted] = cache.try_emplace(k);
        if (inserted) {
            CHECK(index == cache.size() - 1);
            // Stores the index as the value, so that a lookup leading to the wrong slot is noticed
            // in the second pass.
            cache.set(index, CornerSample{double(index), {}, false});
        }
        expected.push_back(index);
    }
    // Looks up again after all insertions, because growth of the cache must not change an index
    // already handed out.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        CHECK(cache.find(keys[i]) == expected[i]);
        CHECK(cache.value(expected[i]) == double(expected[i]));
    }
    // Points next to stored ones that were never stored.
    CHECK_FALSE(cache.contains(CornerKey{2, 0, 0}));
    CHECK_FALSE(cache.contains(CornerKey{0, 0, 2}));
    CHECK_FALSE(cache.contains(CornerKey{4, 14, 6}));
    CHECK_FALSE(cache.contains(CornerKey{(1u << 31) - 1, 1u << 31, 1u << 31}));
    // The copy has to find every key under the same index as the original.
    const CornerCache copy = cache;
    for (std::size_t i = 0; i < keys.size(); ++i) CHECK(copy.find(keys[i]) == expected[i]);
}

TEST_CASE("chunked arrays keep their elements across chunks, through copies and resizes") {
    ChunkedArray<std::uint8_t> bytes;
    // Two full chunks and 17 elements of a third, so that pushes and reads cross two chunk
    // borders.
    const std::size_t n = 2 * decltype(bytes)::kChunk + 17;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    const ChunkedArray<std::uint8_t> copy = bytes;
    bool same = copy.size() == n;
    for (std::size_t i = 0; i < n && same; ++i) same = copy[i] == static_cast<std::uint8_t>(i * 7);
    CHECK(same);
    bytes.resize(decltype(bytes)::kChunk - 1);
    CHECK(bytes.size() == decltype(bytes)::kChunk - 1);
    // Shrinking gives back the chunks that are no longer needed: kChunk - 1 elements occupy just
    // one.
    CHECK(bytes.memory_bytes() == decltype(bytes)::kChunkBytes);
    bytes.resize(decltype(bytes)::kChunk + 1);
    CHECK(bytes[decltype(bytes)::kChunk - 2] == static_cast<std::uint8_t>((decltype(bytes)::kChunk - 2) * 7));
    // Growing again crosses into a second chunk. Elements kept by the shrink hold their values,
    // while the new ones read as 0.
    CHECK(bytes[decltype(bytes)::kChunk] == 0);
}

TEST_CASE("NodeFinder finds what find_node finds, in any order of lookups") {
    const auto sphere = [](const Vector3& p) {
        return std::sqrt((p.x - 0.5) * (p.x - 0.5) + (p.y - 0.45) * (p.y - 0.45) + (p.z - 0.55) * (p.z - 0.55)) - 0.3;
    };
    voxtrel::testing::RecordingEvaluator eval(sphere);
    const BuildResult r = build_octree(eval, {{0, 0, 0}, {1, 1, 1}}, 2, 6, 0.0, 30.0, false);
    std::vector<CellCoord> cells;
    for (std::uint8_t d = 0; d <= 6; ++d) {
        const std::uint32_t n = std::uint32_t{1} << d;
        // The steps widen with depth to limit the number of cells: at depth 6, z advances by 4 and
        // y by 3 while x takes every value, giving 16 * 22 * 64 = 22,528 cells.
        for (std::uint32_t z = 0; z < n; z += 1 + d / 2)
            for (std::uint32_t y = 0; y < n; y += 1 + d / 3)
                for (std::uint32_t x = 0; x < n; ++x) cells.push_back({x, y, z, d});
    }
    const auto same = [](const FoundNode& a, const FoundNode& b) {
        return a.node.kind == b.node.kind && a.node.index == b.node.index && a.levels == b.levels &&
               a.slot.block == b.slot.block && a.slot.child == b.slot.child;
    };
    // One finder serves the whole sequence, so whatever it keeps from one lookup must not spoil
    // the next. The shuffled run uses a new finder and jumps between distant cells and depths,
    // where the first run moves mostly to the neighbour in x.
    NodeFinder in_order(r.octree);
    std::size_t mismatches = 0;
    for (const CellCoord& c : cells) mismatches += !same(in_order.find(c), find_node(r.octree, c));
    NodeFinder shuffled(r.octree);
    std::uint64_t state = 99;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const CellCoord& c = cells[(state >> 33) % cells.size()];
        mismatches += !same(shuffled.find(c), find_node(r.octree, c));
    }
    CHECK(mismatches == 0);
    // Guards the test itself: with few cells, zero mismatches would say little.
    CHECK(cells.size() > 10000);
}
