#pragma once

// Face generation: every sign-changing edge surrounded by four surface cells
// of one depth becomes a quad of their vertices, oriented so that its normal
// points from the inside end of the edge to the outside end, and split into
// two triangles along the flatter diagonal.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dc/buffers.hpp"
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
};

// The triangles of the quads around the edges through corner 0 of cell i,
// x quad first, then y, then z: at most three quads of two triangles.
inline constexpr std::size_t kMaxTrianglesPerCell = 6;
void generate_faces(std::size_t cell_index, const FaceInputs& in, std::vector<Triangle>& out);

}  // namespace voxtrel
