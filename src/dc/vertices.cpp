#include "dc/vertices.hpp"

#include <charconv>
#include <cmath>

#include "support/errors.hpp"

namespace voxtrel {

namespace {

constexpr double kRegularisation = 1e-4;

double dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Written out so that a NaN value falls through both comparisons unchanged.
double clamp_coordinate(double v, double lo, double hi) {
    const double raised = v < lo ? lo : v;
    return hi < raised ? hi : raised;
}

}  // namespace

Accumulated accumulate(const std::vector<EdgeCrossing>& crossings, const std::vector<Vector3>& points,
                       const std::vector<Vector3>& normals, const std::vector<std::uint64_t>& first_slot,
                       std::uint64_t slot_count) {
    const std::size_t n = crossings.size();
    std::vector<std::uint64_t> slot_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        const EdgeCrossing& c = crossings[i];
        if (c.cell >= first_slot.size()) throw InternalFailure("crossing cell out of range");
        slot_of[i] = first_slot[c.cell] + c.component;
        if (slot_of[i] >= slot_count) throw InternalFailure("vertex slot out of range");
    }

    Accumulated out;
    out.qef.resize(slot_count);
    for (std::size_t i = 0; i < n; ++i) {
        const Vector3& p = points[i];
        const Vector3& nv = normals[i];
        const double d = p.x * nv.x + p.y * nv.y + p.z * nv.z;
        QefAccumulator& q = out.qef[slot_of[i]];
        q.a[0] += nv.x * nv.x + kRegularisation;
        q.a[1] += nv.x * nv.y;
        q.a[2] += nv.x * nv.z;
        q.a[3] += nv.y * nv.y + kRegularisation;
        q.a[4] += nv.y * nv.z;
        q.a[5] += nv.z * nv.z + kRegularisation;
        q.b[0] += nv.x * d + kRegularisation * p.x;
        q.b[1] += nv.y * d + kRegularisation * p.y;
        q.b[2] += nv.z * d + kRegularisation * p.z;
    }

    // Normal lists by counting sort on the slot: stable, so each list keeps
    // crossing order.
    SlotNormals& lists = out.normals;
    lists.offsets.assign(slot_count + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++lists.offsets[slot_of[i] + 1];
    for (std::uint64_t v = 0; v < slot_count; ++v) lists.offsets[v + 1] += lists.offsets[v];
    lists.normals.resize(n);
    std::vector<std::uint64_t> cursor(lists.offsets.begin(), lists.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) lists.normals[cursor[slot_of[i]]++] = normals[i];
    return out;
}

std::vector<bool> sharp_flags(const SlotNormals& normals, double cos_threshold) {
    const std::size_t slots = normals.offsets.empty() ? 0 : normals.offsets.size() - 1;
    std::vector<bool> sharp(slots, false);
    for (std::size_t v = 0; v < slots; ++v) {
        const std::uint64_t begin = normals.offsets[v];
        const std::uint64_t end = normals.offsets[v + 1];
        bool found = false;
        for (std::uint64_t i = begin; i < end && !found; ++i) {
            for (std::uint64_t j = i + 1; j < end; ++j) {
                if (dot(normals.normals[i], normals.normals[j]) < cos_threshold) {
                    found = true;
                    break;
                }
            }
        }
        sharp[v] = found;
    }
    return sharp;
}

std::vector<VertexTask> vertex_tasks(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                     const std::vector<bool>& sharp, double cube_size) {
    std::vector<VertexTask> tasks;
    tasks.reserve(slots.slot_count);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const SurfaceCell& cell = cells[i];
        const Vector3& o = cell.origin;
        const Vector3 far{o.x + cell.edge, o.y + cell.edge, o.z + cell.edge};
        const double q = cell_edge_at_depth(cube_size, cell.address.depth) * 0.25;
        for (std::uint8_t c = 0; c < slots.components[i]->count; ++c) {
            VertexTask task;
            task.slot = slots.first_slot[i] + c;
            if (sharp[task.slot]) {
                task.box.min = {o.x - q, o.y - q, o.z - q};
                task.box.max = {far.x + q, far.y + q, far.z + q};
            } else {
                task.box.min = o;
                task.box.max = far;
            }
            tasks.push_back(task);
        }
    }
    return tasks;
}

std::string shortest_double_text(double v) {
    if (std::isnan(v)) return "NaN";
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

void check_clamp_box(const ClampBox& box) {
    const double lo[3] = {box.min.x, box.min.y, box.min.z};
    const double hi[3] = {box.max.x, box.max.y, box.max.z};
    for (int axis = 0; axis < 3; ++axis) {
        if (!(lo[axis] <= hi[axis])) {
            throw InternalFailure("min > max, or either was NaN. min = " + shortest_double_text(lo[axis]) +
                                  ", max = " + shortest_double_text(hi[axis]));
        }
    }
}

Vector3 clamp_to_box(const Vector3& p, const ClampBox& box) {
    check_clamp_box(box);
    return {clamp_coordinate(p.x, box.min.x, box.max.x), clamp_coordinate(p.y, box.min.y, box.max.y),
            clamp_coordinate(p.z, box.min.z, box.max.z)};
}

SolvedVertex solve_vertex(const VertexTask& task, const QefAccumulator& qef) {
    check_clamp_box(task.box);
    const double a00 = qef.a[0], a01 = qef.a[1], a02 = qef.a[2];
    const double a11 = qef.a[3], a12 = qef.a[4], a22 = qef.a[5];
    const double b0 = qef.b[0], b1 = qef.b[1], b2 = qef.b[2];

    // Elimination without pivoting: the regularisation keeps the matrix
    // positive definite, so the pivots are positive for finite input.
    const double r0 = 1.0 / a00;
    const double l1 = a01 * r0;
    const double l2 = r0 * a02;
    const double r1 = 1.0 / (a11 - a01 * l1);
    const double t = a12 - a02 * l1;
    const double l21 = t * r1;
    const double y1 = b1 - b0 * l1;
    const double z = ((b2 - b0 * l2) - y1 * l21) / ((a22 - a02 * l2) - t * l21);
    const double y = y1 * r1 - l21 * z;
    const double x = (r0 * b0 - l1 * y) - l2 * z;

    SolvedVertex out;
    out.box = task.box;
    out.position = clamp_to_box({x, y, z}, task.box);
    return out;
}

}  // namespace voxtrel
