#include <doctest/doctest.h>

#include <array>
#include <vector>

#include "dc/component.hpp"
#include "dc/loops.hpp"
#include "dc/surface_cells.hpp"
#include "octree/lattice.hpp"

using namespace voxtrel;

namespace {

bool changes_sign(int mask, int e) { return ((mask >> EdgeTable[e][0]) & 1) != ((mask >> EdgeTable[e][1]) & 1); }

}  // namespace

TEST_CASE("loops: every loop lies in one corner group, and there are at least as many") {
    const ComponentTable& table = component_table();
    for (int m = 1; m < 255; ++m) {
        const EdgeVertices& loops = cell_loops(static_cast<std::uint8_t>(m), 0);
        REQUIRE(loops.count >= table[m].count);
        std::array<int, 12> group_of_loop;
        group_of_loop.fill(-1);
        for (int e = 0; e < 12; ++e) {
            if (!changes_sign(m, e)) continue;
            REQUIRE(loops.of_edge[e] < loops.count);
            const int group = component_of_edge(static_cast<std::uint8_t>(m), table[m].ids, e);
            int& seen = group_of_loop[loops.of_edge[e]];
            if (seen == -1) seen = group;
            CHECK(seen == group);
        }
    }
}

TEST_CASE("loops: one corner group around two outside corners gives two loops") {
    // Mask 126: all but corners 0 and 7 inside, one corner group.
    const EdgeVertices& loops = cell_loops(126, 0);
    CHECK(component_table()[126].count == 1);
    CHECK(loops.count == 2);
    for (int e : {0, 4, 8}) CHECK(loops.of_edge[e] == 0);   // the edges at corner 0
    for (int e : {3, 7, 11}) CHECK(loops.of_edge[e] == 1);  // the edges at corner 7
    // Corners 0 and 7 inside: the same two loops as the two corner groups.
    CHECK(cell_loops(129, 0).count == 2);
}

TEST_CASE("loops: a face whose segments share a loop, cut around its outside corners") {
    // Corners 0, 3, 4, 5, 7 inside: 0 and 3 lie on a diagonal of face z = 0
    // (face 4) and are joined through the top of the cell.
    const std::uint8_t mask = 1 | 8 | 16 | 32 | 128;
    CHECK(face_segments_share_loop(mask, 4));
    CHECK(cell_loops(mask, 0).count == 1);
    const EdgeVertices& cut = cell_loops(mask, 1 << 4);
    CHECK(cut.count == 2);
    // Opposite edges of the face (edge 0: corners 0-1, edge 1: corners 2-3)
    // now belong to different loops.
    CHECK(cut.of_edge[0] != cut.of_edge[1]);
    // Corners 0 and 3 alone: two loops whichever way; faces with fewer than
    // four sign changes never share.
    CHECK_FALSE(face_segments_share_loop(9, 4));
    CHECK_FALSE(face_segments_share_loop(mask, 0));
}

TEST_CASE("outside cuts: only where the cells on both sides of the face share a loop") {
    // X above Y along z; X's face 4 is Y's face 5. Y is X mirrored in z.
    const std::uint8_t x_mask = 1 | 8 | 16 | 32 | 128;
    const std::uint8_t y_mirrored = 16 | 128 | 1 | 2 | 8;
    const std::uint8_t y_apart = 16 | 128;  // corners 4 and 7 only: two loops
    for (const auto& [y_mask, cut] : {std::pair{y_mirrored, true}, std::pair{y_apart, false}}) {
        std::vector<SurfaceCell> cells(2);
        cells[0].sign_mask = x_mask;
        cells[0].address = CellCoord{1, 1, 1, 2};
        cells[1].sign_mask = y_mask;
        cells[1].address = CellCoord{1, 1, 0, 2};
        const std::vector<std::uint8_t> cuts = outside_cuts(cells);
        CHECK(cuts == std::vector<std::uint8_t>{static_cast<std::uint8_t>(cut ? 1 << 4 : 0),
                                                static_cast<std::uint8_t>(cut ? 1 << 5 : 0)});
        const SlotAssignment slots = assign_loop_slots(cells);
        CHECK(slots.vertex_count(0) == (cut ? 2 : 1));
        CHECK(slots.first_slot == std::vector<std::uint64_t>{0, slots.vertex_count(0)});
        CHECK(slots.slot_count == slots.vertex_count(0) + slots.vertex_count(1));
        // A neighbour of another depth is no neighbour.
        cells[1].address.depth = 3;
        CHECK(outside_cuts(cells) == std::vector<std::uint8_t>{0, 0});
    }
}

TEST_CASE("loops: whatever faces of a cell are cut, no face's two segments end up on one loop") {
    // Faces are cut only where the segments share a loop. Cutting splits that
    // loop, and no set of cuts joins the segments of another face: so two
    // cells never share two segments of one face, and no edge of the mesh
    // gets four triangles.
    int checked = 0;
    for (int m = 1; m < 255; ++m) {
        const auto mask = static_cast<std::uint8_t>(m);
        int share = 0;
        for (int f = 0; f < 6; ++f) share |= face_segments_share_loop(mask, f) ? 1 << f : 0;
        for (int cuts = share;; cuts = (cuts - 1) & share) {
            const EdgeVertices& loops = cell_loops(mask, static_cast<std::uint8_t>(cuts));
            for (int f = 0; f < 6; ++f) {
                const int axis = f >> 1;
                const int side = f & 1;
                std::vector<int> on_face;
                bool all_change = true;
                for (int e = 0; e < 12; ++e) {
                    const int a = EdgeTable[e][0];
                    const int b = EdgeTable[e][1];
                    if (((a >> axis) & 1) != side || ((b >> axis) & 1) != side) continue;
                    on_face.push_back(e);
                    all_change = all_change && changes_sign(m, e);
                }
                if (!all_change) continue;
                // Two parallel edges of the face lie on different segments.
                const int e0 = on_face[0];
                int parallel = -1;
                for (int e : on_face) {
                    if (e != e0 && e / 4 == e0 / 4) parallel = e;
                }
                REQUIRE(parallel >= 0);
                const bool one_loop = loops.of_edge[e0] == loops.of_edge[parallel];
                CHECK_MESSAGE(!(one_loop && ((cuts >> f) & 1)), "mask ", m, " cuts ", cuts, " face ", f);
                CHECK_MESSAGE(!(one_loop && !((share >> f) & 1)), "mask ", m, " cuts ", cuts, " face ", f);
                ++checked;
            }
            if (cuts == 0) break;
        }
    }
    CHECK(checked > 0);
}
