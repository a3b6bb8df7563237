#pragma once

// Face generation: every sign-changing edge surrounded by four surface cells
// of one depth becomes a quad of their vertices, oriented so that its normal
// points from the inside end of the edge to the outside end, and split into
// two triangles along the flatter diagonal.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "support/buffers.hpp"
#include "dc/crossings.hpp"
#include "dc/surface_cells.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

using Triangle = std::array<std::uint64_t, 3>;
using TriangleList = UninitialisedVector<Triangle>;

// For each axis, the order in which the four cells around an axis edge
// (X, X - u, X - v, X - u - v) run counter-clockwise seen from +axis.
inline constexpr std::array<std::array<std::uint8_t, 4>, 3> QuadOrder = {{
    {0, 1, 3, 2},
    {0, 2, 3, 1},
    {0, 1, 3, 2},
}};

struct FaceInputs {
    const std::vector<SurfaceCell>& cells;
    const CellMap& cell_map;
    const SlotAssignment& slots;
    std::span<const Vector3> positions;
    double iso_value;
    // Split a quad along its other diagonal when that keeps both triangles
    // facing from the edge's inside end to its outside end and the flatter
    // split does not (MeshOptions::orient_quads).
    bool orient_quads = false;
};

// The triangles of the quads around the edges through corner 0 of cell i,
// x quad first, then y, then z: at most three quads of two triangles.
inline constexpr std::size_t kMaxTrianglesPerCell = 6;
void generate_faces(std::size_t cell_index, const FaceInputs& in, std::vector<Triangle>& out);

// The same quads read from crossings numbered by physical edge, with no
// lookup of cells: the cells of one depth around an edge are the crossings
// on it, each at position p when the edge is edge 4k + p of its cell
// (p = 0 the cell X, 1 X - u, 2 X - v, 3 X - u - v).
struct EdgeQuads {
    static constexpr std::uint32_t kNone = 0xffffffffu;
    // Per physical edge, the vertex slot at each position, or kNone.
    UninitialisedVector<std::array<std::uint32_t, 4>> members;
    // Per crossing at position 0, in crossing order (so by cell, then axis):
    // its edge number, with the axis in bits 30-31 and whether the edge's
    // first corner is inside in bit 29.
    UninitialisedVector<std::uint32_t> owners;
    // Per owner, the cell of its crossing (gathered only when asked for).
    UninitialisedVector<std::uint32_t> owner_cells;
};

// Gathers the quads from crossings whose physical edges are numbered
// (edge_of, `edges` of them). False, with nothing gathered, when slots or
// edges are too many for the packed form; generate_faces is used then.
// `with_cells` also keeps each owner's cell.
bool gather_edge_quads(std::span<const EdgeCrossing> crossings, std::span<const std::uint32_t> edge_of,
                       std::size_t edges, const SlotAssignment& slots, EdgeQuads& out, bool with_cells = false);

// The triangles of quad j of the list (at most two), the same triangles in
// the same order as generate_faces makes for its cell and axis.
inline constexpr std::size_t kMaxTrianglesPerQuad = 2;
void quad_faces(std::size_t j, const EdgeQuads& quads, std::span<const Vector3> positions, std::vector<Triangle>& out,
                bool orient = false);

}  // namespace voxtrel
