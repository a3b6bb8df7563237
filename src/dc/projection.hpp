#pragma once

#include <cmath>
#include <span>

#include "dc/vertices.hpp"
#include "eval/evaluator.hpp"

namespace voxtrel {

// Three Newton-type steps along the field gradient towards the level set,
// each over all vertices in one batch, every vertex kept in its clamp box.
// Positions are updated in place.
void project_vertices(Evaluator& evaluator, std::span<Vector3> positions, const VertexBoxes& boxes,
                      double iso_value, double fd_step);

// One step of one vertex from the value f and gradient g at its position.
inline void projection_step_one(Vector3& position, const VertexBoxes& boxes, std::size_t v, double f,
                                const Vector3& g, double iso_value) {
    const double g2 = g.z * g.z + (g.y * g.y + g.x * g.x);
    // A vanishing gradient gives no direction, and a NaN value no distance:
    // either way the vertex stays where it is.
    if (!(g2 > 1e-20) || std::isnan(f)) return;
    const double s = (f - iso_value) / g2;
    const Vector3& p = position;
    position = clamp_to_box({p.x - g.x * s, p.y - g.y * s, p.z - g.z * s}, boxes(v));
}

// Economical projection: the vertices still moving are evaluated again, the
// others are left where their last step put them. A vertex stops when its
// last step was at most kProjectionTolerance of its clamp box (the value
// after such a step is of the order of its square). With gradients each
// step is the Newton step of the exact projection; without, a secant search
// along the vertex's line (the mean normal of its crossings), whose first
// step expects the field to change at their mean gradient length per unit
// of distance. A vertex whose step would leave its clamp box, or that still
// moves after kProjectionBatches steps (kProjectionMostSteps while each step
// at least halves its value and the segment could only end at a corner at
// the level), searches the segment from where it was last
// evaluated to a corner of its cell on the other side of the level set (both
// in the box), so that it ends on the level set. With `normals`
// given, the unit gradients at the last evaluated points are written there
// (without gradients: forward differences, three more points per vertex in
// one batch). `lines` (one per vertex) is needed only when the field gives
// no gradients.
//
// `value_rounding` is how far the field's values may be off by rounding
// alone (the unit roundoff of the type the field returns, times the size of
// its values; 0 when unknown). A float32 network never gets its value below
// that, nor its steps below kProjectionTolerance: a vertex also stops where
// its value is within kRoundingMultiple roundings of the level set, and a
// vertex whose value stops decreasing goes back to its best point, stopping
// there when that is within kNearRoundingMultiple roundings, else searching
// its segment. A segment search stops in the same band.
inline constexpr double kProjectionTolerance = 1e-9;
inline constexpr int kProjectionBatches = 4;
inline constexpr int kProjectionMostSteps = 16;
inline constexpr double kRoundingMultiple = 4.0;
inline constexpr double kNearRoundingMultiple = 16.0;
void project_vertices_economical(Evaluator& evaluator, PlacedVertices& vertices,
                                 const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                 std::span<const SlotLine> lines, double iso_value, double fd_step,
                                 const CellFrames& frames, VertexList* normals, double value_rounding = 0.0);

}  // namespace voxtrel
