#pragma once

// Vertex placement: one vertex per slot, minimising a regularised quadratic
// error of the slot's crossing planes, clamped to the cell (or, at a sharp
// feature, to the cell grown by a quarter edge on every side).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/buffers.hpp"
#include "dc/crossings.hpp"
#include "dc/surface_cells.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// Normal equations of E(x) = sum (n_i . (x - p_i))^2 + 1e-4 sum |x - p_i|^2.
struct QefAccumulator {
    std::array<double, 6> a{};  // xx, xy, xz, yy, yz, zz
    std::array<double, 3> b{};  // x, y, z
};

void add_to_qef(QefAccumulator& q, const Vector3& point, const Vector3& normal);

// True when the normals span three directions, as at a corner: some normal
// lies more than 30 degrees out of the plane of the two that differ most.
bool spans_a_corner(const Vector3* const* normals, std::size_t count);

// True when some pair of the normals has a dot product below cos_threshold.
bool has_sharp_pair(const Vector3* const* normals, std::size_t count, double cos_threshold);

struct ClampBox {
    Vector3 min;
    Vector3 max;
};

// The cell, or at a sharp feature the cell grown by a quarter of its edge at
// its depth on every side.
ClampBox clamp_box_for(const SurfaceCell& cell, bool sharp, const CellFrames& frames);

struct SolvedVertex {
    Vector3 position;
    ClampBox box;
};

SolvedVertex solve_vertex(const ClampBox& box, const QefAccumulator& qef);

// Placed vertices, one per slot: positions, and per vertex its cell and
// whether its box was grown at a sharp feature, from which the clamp box is
// made again when needed (kept, a box would take 48 bytes a vertex).
struct PlacedVertices {
    VertexList positions;
    UninitialisedVector<std::uint32_t> cell_of;
    UninitialisedVector<std::uint8_t> sharp;
    std::size_t size() const { return positions.size(); }
};

// Clamp boxes by vertex: made from a vertex's cell and sharp flag, or,
// for lists of vertices without cells (tests), given.
class VertexBoxes {
public:
    VertexBoxes(const std::vector<SurfaceCell>& cells, const PlacedVertices& placed, const CellFrames& frames)
        : cells_(&cells), placed_(&placed), frames_(&frames) {}
    explicit VertexBoxes(std::span<const ClampBox> boxes) : boxes_(boxes) {}

    ClampBox operator()(std::size_t v) const {
        if (placed_ == nullptr) return boxes_[v];
        return clamp_box_for((*cells_)[placed_->cell_of[v]], placed_->sharp[v] != 0, *frames_);
    }

private:
    const std::vector<SurfaceCell>* cells_ = nullptr;
    const PlacedVertices* placed_ = nullptr;
    const CellFrames* frames_ = nullptr;
    std::span<const ClampBox> boxes_;
};

// One vertex per slot, in slot order, each cell's slots on one worker: the
// crossings of cell i are crossings[crossing_offsets[i] .. crossing_offsets[i
// + 1]), summed per component in crossing order. With
// `grow_at_corners_only`, only a vertex at a corner (spans_a_corner) may
// leave its cell by a quarter edge; one on a crease between two surfaces
// stays in it, where it cannot reach past its neighbours and fold the
// triangles between them.
PlacedVertices place_vertices(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                         std::span<const std::size_t> crossing_offsets,
                                         std::span<const EdgeCrossing> crossings,
                                         const RefinedCrossings& refined, double cos_threshold,
                                         const CellFrames& frames, bool grow_at_corners_only = false);

// Per slot, the mean of its crossings' unit normals (normalised again; zero
// when they cancel) and of their gradient lengths (refined.slopes), and
// whether the slot lies on a sharp feature (two normals further apart than
// the angle whose cosine is given).
struct SlotLine {
    Vector3 direction;
    double slope = 0.0;
    bool sharp = false;
};
std::vector<SlotLine> slot_lines(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                 std::span<const std::size_t> crossing_offsets,
                                 std::span<const EdgeCrossing> crossings, const RefinedCrossings& refined,
                                 double cos_threshold);

// Throws InternalFailure unless min <= max on every axis (x first).
void check_clamp_box(const ClampBox& box);

// min(max(v, lo), hi) per axis; a NaN coordinate stays NaN.
Vector3 clamp_to_box(const Vector3& p, const ClampBox& box);

// Shortest text that reads back to the same double; "NaN", "inf", "-inf".
std::string shortest_double_text(double v);

}  // namespace voxtrel
