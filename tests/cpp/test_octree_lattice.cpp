/*
 * Checks the integer arithmetic on cell coordinates that needs no tree: child indices, common
 * ancestors, face neighbours and depth-first order. Each function is held against a second route
 * to the same answer, such as walking down child by child, comparing ancestors, or comparing
 * ranks. The cells are fixed or come from a generator with a fixed seed, so a failure repeats
 * exactly.
 */
#include <doctest/doctest.h>

#include <cstdint>

#include "octree/lattice.hpp"

using namespace voxtrel;

namespace {

// The ancestor of a cell at a depth, one level at a time through the child
// index that leads down to it.
bool same_ancestor(const CellCoord& a, const CellCoord& b, std::uint8_t depth) {
    // The depth must not exceed that of either cell; the callers stay within the shallower one.
    return ancestor_at(a, depth) == ancestor_at(b, depth);
}

}  // namespace

TEST_CASE("child_index_at names the child that leads down to the cell, level by level") {
    const CellCoord cell{0b1011, 0b0110, 0b1100, 4};
    CellCoord walked{};
    // Runs from the top bit to the lowest, as each step down appends one bit to every coordinate:
    // x goes 1, 2, 5, 11, which is 1011 in binary.
    for (int below = 3; below >= 0; --below) walked = child_cell(walked, child_index_at(cell, below));
    CHECK(walked == cell);
    CHECK(child_index_at(cell, 0) == (1 | 0 << 1 | 0 << 2));
    // Bit 3 of x, y and z is 1, 0 and 1, giving child 1 + 4 = 5.
    CHECK(child_index_at(cell, 3) == (1 | 0 << 1 | 1 << 2));
}

TEST_CASE("shared_depth is the deepest depth at which two cells have the same ancestor") {
    // Includes siblings, a cell with its own descendants, and cells that part at the root. (5, 3,
    // 7) and (4, 3, 7) at depth 3 share the parent (2, 1, 3), so their depth is 2; (11, 6, 15) at
    // depth 4 lies inside (5, 3, 7), so theirs is 3.
    const CellCoord cells[] = {{0, 0, 0, 0},  {1, 0, 1, 1},  {5, 3, 7, 3},    {4, 3, 7, 3},
                               {11, 6, 15, 4}, {10, 6, 14, 4}, {40, 27, 63, 6}, {63, 63, 63, 6}};
    for (const CellCoord& a : cells) {
        for (const CellCoord& b : cells) {
            const int shared = shared_depth(a, b);
            const int top = a.depth < b.depth ? a.depth : b.depth;
            CAPTURE(shared);
            CHECK(shared >= 0);
            CHECK(shared <= top);
            CHECK(same_ancestor(a, b, static_cast<std::uint8_t>(shared)));
            // Shows that no deeper common ancestor exists. When shared equals top, there is no
            // further level to compare.
            if (shared < top) CHECK_FALSE(same_ancestor(a, b, static_cast<std::uint8_t>(shared + 1)));
        }
    }
}

TEST_CASE("shared_depth_across_face agrees with shared_depth for every face neighbour") {
    // In the last cell, x = 31 to 32 changes all six bits and leaves only the root in common,
    // while 31 to 30 stays under one parent at depth 5.
    const CellCoord cells[] = {{0, 0, 0, 1}, {5, 3, 7, 3}, {4, 3, 0, 3}, {11, 6, 15, 4}, {31, 32, 1, 6}};
    for (const CellCoord& cell : cells) {
        for (int dir = 0; dir < 6; ++dir) {
            CellCoord n;
            if (!face_neighbour(cell, dir, n)) continue;
            CAPTURE(dir);
            // Directions come in pairs per axis, so dir >> 1 gives 0 for x, 1 for y and 2 for z.
            CHECK(shared_depth_across_face(cell, n, dir >> 1) == shared_depth(cell, n));
        }
    }
}

TEST_CASE("face_neighbour steps one cell along an axis and refuses to leave the cube") {
    const CellCoord cell{0, 2, 3, 2};
    CellCoord n;
    CHECK_FALSE(face_neighbour(cell, 0, n));  // -x from x = 0
    REQUIRE(face_neighbour(cell, 1, n));
    CHECK(n == CellCoord{1, 2, 3, 2});
    REQUIRE(face_neighbour(cell, 2, n));
    CHECK(n == CellCoord{0, 1, 3, 2});
    REQUIRE(face_neighbour(cell, 3, n));
    CHECK(n == CellCoord{0, 3, 3, 2});
    REQUIRE(face_neighbour(cell, 4, n));
    CHECK(n == CellCoord{0, 2, 2, 2});
    CHECK_FALSE(face_neighbour(cell, 5, n));  // +z from the last cell
    CHECK_FALSE(face_neighbour(CellCoord{}, 1, n));  // the root has no neighbour
    // At depth 31 the last coordinate is 2^31 - 1.
    const std::uint32_t last = (std::uint32_t{1} << 31) - 1;
    CHECK_FALSE(face_neighbour(CellCoord{last, 0, 0, 31}, 1, n));
    REQUIRE(face_neighbour(CellCoord{last - 1, 0, 0, 31}, 1, n));
    CHECK(n.x == last);
}

TEST_CASE("depth_first_less orders cells as their depth-first ranks do") {
    // Cells of every depth from a small generator; ties (a cell and its
    // first descendants) compare equal both ways.
    std::uint64_t state = 12345;
    const auto next = [&state] {
        // The unsigned product wraps modulo 2^64 by design. The shift keeps the upper 31 bits,
        // since the low bits of such a generator repeat after short periods.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    };
    const std::uint8_t max_depth = 12;
    for (int trial = 0; trial < 20000; ++trial) {
        CellCoord cells[2];
        for (CellCoord& c : cells) {
            c.depth = static_cast<std::uint8_t>(next() % (max_depth + 1));
            const std::uint32_t side = 1u << c.depth;
            c.x = next() % side;
            c.y = next() % side;
            c.z = next() % side;
        }
        // Random pairs are rarely parent and child, so every fourth trial forces one. Child 0
        // starts where its parent does and gives the tie.
        if (trial % 4 == 0) cells[1] = child_cell(cells[0], static_cast<int>(next() % 8));
        // A child of a cell at depth 12 lies at depth 13, below the lattice, and has no rank
        // there.
        if (cells[1].depth > max_depth) continue;
        const auto ra = depth_first_rank(cells[0], max_depth);
        const auto rb = depth_first_rank(cells[1], max_depth);
        CHECK(depth_first_less(cells[0], cells[1], max_depth) == (ra < rb));
        CHECK(depth_first_less(cells[1], cells[0], max_depth) == (rb < ra));
    }
}
