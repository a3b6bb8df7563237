/*
 * Checks the component table over the 8-bit corner masks of a cell, where bit i set means corner i
 * is inside. The cases cover the number of components per mask, the numbering of their ids, and
 * the lookup from a sign-changing edge to a component.
 */
#include <doctest/doctest.h>

#include <array>

#include "dc/component.hpp"
#include "octree/lattice.hpp"

using namespace voxtrel;

TEST_CASE("component table: how many surface masks have 1, 2, 3 and 4 components") {
    const ComponentTable& table = component_table();
    std::array<int, 5> by_count{};
    for (int m = 1; m < 255; ++m) {
        REQUIRE(table[m].count >= 1);
        // This bound also keeps the index into by_count within its five entries.
        REQUIRE(table[m].count <= 4);
        ++by_count[table[m].count];
    }
    // The four totals add up to 254, the masks from 1 to 254.
    CHECK(by_count[1] == 166);
    CHECK(by_count[2] == 78);
    CHECK(by_count[3] == 8);
    CHECK(by_count[4] == 2);
    CHECK(table[0].count == 0);
    CHECK(table[255].count == 0);
    CHECK(table[0].ids == std::array<std::int8_t, 8>{-1, -1, -1, -1, -1, -1, -1, -1});
    CHECK(table[255].ids == std::array<std::int8_t, 8>{-1, -1, -1, -1, -1, -1, -1, -1});
}

TEST_CASE("component table: ids are numbered by lowest corner") {
    const ComponentTable& table = component_table();
    using Ids = std::array<std::int8_t, 8>;
    CHECK(table[1].ids == Ids{0, -1, -1, -1, -1, -1, -1, -1});
    CHECK(table[129].ids == Ids{0, -1, -1, -1, -1, -1, -1, 1});
    CHECK(table[129].count == 2);
    CHECK(table[126].count == 1);  // complement of 129
    CHECK(table[254].ids == Ids{-1, 0, 0, 0, 0, 0, 0, 0});
    // 105 is 1 + 8 + 32 + 64, so corners 0, 3, 5 and 6 are inside; no edge joins two of them, and
    // each gets its own id.
    CHECK(table[105].ids == Ids{0, -1, -1, 1, -1, 2, 3, -1});
    CHECK(table[150].count == 4);
    CHECK(table[3].count == 1);  // joined by edge 0
    CHECK(table[9].count == 2);  // face diagonal
}

TEST_CASE("component_of_edge takes the inside end of a sign-changing edge") {
    const ComponentTable& table = component_table();
    // Mask 1: the three edges at corner 0 are the crossing ones.
    for (int e : {0, 4, 8}) CHECK(component_of_edge(1, table[1].ids, e) == 0);
    // Mask 129: corner 7's edges (3, 7, 11) belong to component 1.
    for (int e : {3, 7, 11}) CHECK(component_of_edge(129, table[129].ids, e) == 1);
    for (int e : {0, 4, 8}) CHECK(component_of_edge(129, table[129].ids, e) == 0);
    // Checkerboard: every edge changes sign, and its component is the id of
    // whichever end is inside.
    for (int e = 0; e < 12; ++e) {
        const int a = EdgeTable[e][0], b = EdgeTable[e][1];
        const bool ia = (105 >> a) & 1, ib = (105 >> b) & 1;
        REQUIRE(ia != ib);
        // The outside end has id -1 in the table, so choosing the wrong end would fail here.
        CHECK(component_of_edge(105, table[105].ids, e) == table[105].ids[ia ? a : b]);
    }
}
