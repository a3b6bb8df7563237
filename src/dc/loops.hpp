#pragma once

// Surface loops of a cell, for the manifold mode of extraction.
//
// The surface crosses each face of a cell in segments that join the face's
// sign-changing edges in pairs; the segments of all six faces close into
// loops on the cell's boundary. Giving every loop its own vertex (rather than
// every group of inside corners) makes each vertex's triangles one fan.
//
// A face whose four edges all change sign (inside corners on one diagonal)
// can be cut two ways. By default its segments cut off the inside corners,
// which keeps diagonal inside corners apart as the corner groups do. When
// both cells beside such a face would carry both of its segments on one loop,
// their two vertices would be joined by four triangles (a tunnel of outside
// through the face, thinner than a cell); the face is then cut the other way,
// around its outside corners, which splits the loop in each cell. Whatever
// faces of a cell are cut this way, no face ends up with both segments on one
// loop, so between cells of one depth every edge of the mesh has two
// triangles and every vertex one fan.

#include <cstdint>
#include <vector>

#include "dc/surface_cells.hpp"

namespace voxtrel {

// Faces are numbered 2 * axis + side (side 1 is the face at the far end of
// the axis). Bit f of `outside_cut` chooses the cut around the outside
// corners on face f; it matters only on faces whose four edges change sign.
const EdgeVertices& cell_loops(std::uint8_t mask, std::uint8_t outside_cut);

// Whether both segments of face f lie on one loop of a cell of this mask
// when every face is cut around its inside corners. False unless all four
// edges of the face change sign.
bool face_segments_share_loop(std::uint8_t mask, int face);

// Per cell, the bits of the faces to cut around their outside corners: those
// faces where the cell and its neighbour of the same depth across the face
// both have face_segments_share_loop.
std::vector<std::uint8_t> outside_cuts(const std::vector<SurfaceCell>& cells);

// Vertex slots by loop: per cell its entry of cell_loops, consecutive slots
// in cell order.
SlotAssignment assign_loop_slots(const std::vector<SurfaceCell>& cells);

}  // namespace voxtrel
