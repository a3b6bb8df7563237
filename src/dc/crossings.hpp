#pragma once

// Edge crossings: every sign-changing edge of every surface cell gets a point
// on the level set (by bisection) and a unit normal from the field gradient.

#include <cstdint>
#include <span>
#include <vector>

#include "support/buffers.hpp"
#include "dc/component.hpp"
#include "dc/surface_cells.hpp"
#include "eval/evaluator.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// One sign-changing edge of one cell. The end points and values are read
// back from the cell, so a crossing stays small (8 bytes). Trivial, so that a
// list of them can be allocated without being cleared first.
struct EdgeCrossing {
    std::uint32_t cell;        // index in the surface-cell list
    std::uint8_t edge;         // 0..11
    std::uint8_t component;    // corner component that owns the crossing
    bool first_inside;         // the edge's first corner is below the iso value
};

// Number of sign-changing edges of a cell.
std::size_t count_edge_crossings(const SurfaceCell& cell, double iso_value);

// Writes the crossings of one cell, in edge order, from out on (room for
// count_edge_crossings of them); returns how many were written. Each is owned
// by the corner component of its inside end, or, given `loops`, by its loop.
std::size_t edge_crossings(const SurfaceCell& cell, const ComponentEntry& components, std::uint32_t cell_index,
                           double iso_value, EdgeCrossing* out, const EdgeVertices* loops = nullptr);

// Corner j of a cell with lower corner o and edge e: o plus e on the axes
// set in j.
inline Vector3 corner_of(const Vector3& o, double e, int j) {
    return {o.x + ((j & 1) ? e : 0.0), o.y + ((j & 2) ? e : 0.0), o.z + ((j & 4) ? e : 0.0)};
}
inline Vector3 cell_corner(const CellFrame& frame, int j) { return corner_of(frame.origin, frame.edge, j); }

// The point and unit normal of every crossing. The fixed search keeps one
// of each per crossing; the economical search one per physical edge, with
// edge_of naming the edge of each crossing.
struct RefinedCrossings {
    UninitialisedVector<Vector3> points;
    UninitialisedVector<Vector3> normals;
    // Gradient length per edge; filled by the economical search only.
    UninitialisedVector<double> slopes;
    // Per crossing, the index into the lists above; empty when they hold
    // one entry per crossing.
    UninitialisedVector<std::uint32_t> edge_of;
    // Whether the field returned gradients.
    bool field_gradients = false;

    std::size_t index(std::size_t crossing) const { return edge_of.empty() ? crossing : edge_of[crossing]; }
    std::size_t crossing_count() const { return edge_of.empty() ? points.size() : edge_of.size(); }
    const Vector3& point(std::size_t crossing) const { return points[index(crossing)]; }
    const Vector3& normal(std::size_t crossing) const { return normals[index(crossing)]; }
};

// Eight bisection batches over all crossings, then one batch at the final
// midpoints for the normals (plus one finite-difference batch when the field
// returns no gradients). Evaluates on the calling thread; the per-crossing
// work between batches runs on the worker pool.
RefinedCrossings refine_crossings(Evaluator& evaluator, const std::vector<SurfaceCell>& cells,
                                  const CellFrames& frame_of, std::span<const EdgeCrossing> crossings, double iso_value, double fd_step);

// (p1 - p0) * t + p0 per coordinate.
inline Vector3 point_on_edge(const Vector3& p0, const Vector3& p1, double t) {
    return {(p1.x - p0.x) * t + p0.x, (p1.y - p0.y) * t + p0.y, (p1.z - p0.z) * t + p0.z};
}

}  // namespace voxtrel
