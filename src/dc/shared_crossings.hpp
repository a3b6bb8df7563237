#pragma once

// Economical crossings: each physical edge that changes sign is refined once,
// however many surface cells share it, by a bracketed root search that starts
// from the two corner values (Illinois false position with a bisection
// safeguard). Only the edges not yet converged go into the next batch.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dc/crossings.hpp"
#include "dc/surface_cells.hpp"

#include <functional>
#include <span>
#include "eval/evaluator.hpp"

namespace voxtrel {

// An edge has converged when its root lies within this fraction of the edge
// of the point last evaluated: by the bracket's width, or by the distance
// |f| / |df/dt| from the slope at that point. Half the error bound of eight
// bisection steps.
inline constexpr double kCrossingTolerance = 1.0 / 1024.0;

// At most this many batches of root search: enough for the safeguard to
// reach the tolerance by bisection alone.
inline constexpr int kCrossingSearchBatches = 24;

// The crossing of every entry of `crossings` (in its order), shared by the
// entries on the same edge. The point of a searched crossing is where the
// field was last evaluated on its edge, or a root that models of the field
// there agree on. Its normal is the unit gradient there: from the field; or,
// when the field gives no gradients, from the corner values of the edge's
// first cell (the gradient of their trilinear interpolation), except on the
// edges of cells whose crossings' normals differ by more than blur_cos
// allows (a sharp feature the corner values may blur), which take forward
// differences with step fd_step, three more points an edge. `slopes` holds
// the gradient length at each crossing. `lattice_depth` is the depth of the
// corner lattice.
//
// With `place_from_corners` (for a field that gives no gradients), an edge
// is searched only where the corner values cannot be trusted: where the
// normals they give disagree across the edge's cells or within one of them,
// or where a value is not finite. Every other edge takes the root of the line
// through its corner values and the corner-value normal there, without a
// point of the field; the vertices' projection then brings them onto the
// level set, however far that line's root lies from the field's.
//
// With `leaf_gradients` (the field's gradients at the corners of each
// surface leaf, by the cells' leaf index, for a field that gives them), an edge is searched only where its first
// cell's corner values and gradients do not settle one crossing: elsewhere
// the crossing is the root of the cubic through the end values with the
// end slopes, its normal the gradients interpolated there, without a point
// of the field; unless the gradients at the ends are further apart than
// blur_cos allows, or the cubic could cross more than once.
//
// `while_searching`, when given, is run on a thread of its own once the
// edges are numbered (with the crossings' edge numbers and the number of
// edges), beside the search, whose calling thread spends most of its time
// inside the field; it has ended when the search returns.
using EdgesNumbered = std::function<void(std::span<const std::uint32_t> edge_of, std::size_t edges)>;
RefinedCrossings refine_shared_crossings(Evaluator& evaluator, const std::vector<SurfaceCell>& cells,
                                         const CellFrames& frames,
                                         std::span<const EdgeCrossing> crossings, double iso_value,
                                         double fd_step, std::uint8_t lattice_depth, double blur_cos,
                                         bool place_from_corners,
                                         std::span<const CornerGradients> leaf_gradients = {},
                                         const EdgesNumbered& while_searching = {});

}  // namespace voxtrel
