#pragma once

// Vertex placement: one vertex per slot, minimising a regularised quadratic
// error of the slot's crossing planes, clamped to the cell (or, at a sharp
// feature, to the cell grown by a quarter edge on every side).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dc/crossings.hpp"
#include "dc/surface_cells.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// Normal equations of E(x) = sum (n_i . (x - p_i))^2 + 1e-4 sum |x - p_i|^2.
struct QefAccumulator {
    std::array<double, 6> a{};  // xx, xy, xz, yy, yz, zz
    std::array<double, 3> b{};  // x, y, z
};

// Per-slot normal lists in crossing order, stored flat: the normals of slot v
// are normals[offsets[v] .. offsets[v + 1]).
struct SlotNormals {
    std::vector<std::uint64_t> offsets;
    std::vector<Vector3> normals;
};

struct Accumulated {
    std::vector<QefAccumulator> qef;
    SlotNormals normals;
};

Accumulated accumulate(const std::vector<EdgeCrossing>& crossings, const std::vector<Vector3>& points,
                       const std::vector<Vector3>& normals, const std::vector<std::uint64_t>& first_slot,
                       std::uint64_t slot_count);

std::vector<bool> sharp_flags(const SlotNormals& normals, double cos_threshold);

struct ClampBox {
    Vector3 min;
    Vector3 max;
};

struct VertexTask {
    std::uint64_t slot = 0;
    ClampBox box;
};

std::vector<VertexTask> vertex_tasks(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                     const std::vector<bool>& sharp, double cube_size);

struct SolvedVertex {
    Vector3 position;
    ClampBox box;
};

SolvedVertex solve_vertex(const VertexTask& task, const QefAccumulator& qef);

// Throws InternalFailure unless min <= max on every axis (x first).
void check_clamp_box(const ClampBox& box);

// min(max(v, lo), hi) per axis; a NaN coordinate stays NaN.
Vector3 clamp_to_box(const Vector3& p, const ClampBox& box);

// Shortest text that reads back to the same double; "NaN", "inf", "-inf".
std::string shortest_double_text(double v);

}  // namespace voxtrel
