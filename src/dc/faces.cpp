#include "dc/faces.hpp"

#include <algorithm>
#include <cmath>

#include "dc/component.hpp"
#include "octree/lattice.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

Vector3 unit_or_zero(const Vector3& v) { return normalised_or(v, 1e-15, Vector3{0.0, 0.0, 0.0}); }

std::uint64_t vertex_for_edge(const FaceInputs& in, std::uint32_t cell, int edge) {
    const std::uint64_t c = in.slots.vertex_of_edge(cell, in.cells[cell].sign_mask, edge);
    if (c >= in.slots.vertex_count(cell)) throw InternalFailure("edge component out of range");
    return in.slots.first_slot[cell] + c;
}

// The surface cell at `coord` of depth `depth` with the axes set in `axes`
// (bits x = 1, y = 2, z = 4) decreased by 1, if there is one. A neighbour in
// the same parent (odd coordinates on the moved axes) is a sibling with a
// lower child index: in depth-first order it lies at most seven cells back
// when it is a leaf.
bool find_neighbour(std::size_t cell_index, const FaceInputs& in, const std::uint32_t coord[3],
                    std::uint8_t depth, unsigned axes, std::uint32_t& found) {
    std::uint32_t c[3] = {coord[0], coord[1], coord[2]};
    bool sibling = true;
    for (int axis = 0; axis < 3; ++axis) {
        if (!(axes & (1u << axis))) continue;
        sibling = sibling && (coord[axis] & 1);
        --c[axis];
    }
    const CellCoord want{c[0], c[1], c[2], depth};
    if (sibling) {
        const std::size_t stop = cell_index >= 7 ? cell_index - 7 : 0;
        for (std::size_t j = cell_index; j-- > stop;) {
            if (in.cells[j].address == want) {
                found = static_cast<std::uint32_t>(j);
                return true;
            }
        }
    }
    const auto it = in.cell_map.find(want);
    if (it == in.cell_map.end()) return false;
    found = it->second;
    return true;
}

// Two triangles of the quad of the edge along axis k whose vertices q are
// those of X, X - u, X - v and X - u - v, oriented from the edge's inside
// end to its outside end, split along the flatter diagonal.
void emit_quad(const std::uint64_t q[4], int k, bool first_inside, std::span<const Vector3> positions,
               std::vector<Triangle>& out, bool orient) {
    const auto& order = QuadOrder[k];
    std::uint64_t P, R, S, U;
    if (first_inside) {
        P = q[0], R = q[order[1]], S = q[3], U = q[order[3]];
    } else {
        P = q[order[3]], R = q[3], S = q[order[1]], U = q[0];
    }

    const std::size_t n = positions.size();
    if (P >= n || R >= n || S >= n || U >= n) throw InternalFailure("quad vertex out of range");
    const Vector3& pp = positions[P];
    const Vector3& pr = positions[R];
    const Vector3& ps = positions[S];
    const Vector3& pu = positions[U];
    const Vector3 na = unit_or_zero(cross(pr - pp, ps - pp));
    const Vector3 nb = unit_or_zero(cross(ps - pp, pu - pp));
    const Vector3 ma = unit_or_zero(cross(pr - pp, pu - pp));
    const Vector3 mb = unit_or_zero(cross(ps - pr, pu - pr));
    // Take the diagonal whose two triangles agree better; a tie goes to
    // P-S, a NaN comparison to R-U.
    bool along_ps = dot(na, nb) >= dot(ma, mb);
    if (orient) {
        // Both triangles should face along the edge, from its inside end to
        // its outside end; when the flatter split turns one of them over and
        // the other split does not, the other one is taken.
        const double axis_sign = first_inside ? 1.0 : -1.0;
        const auto faces_out = [&](const Vector3& n) { return axis_sign * (k == 0 ? n.x : k == 1 ? n.y : n.z) > 0.0; };
        const bool ps_out = faces_out(na) && faces_out(nb);
        const bool ru_out = faces_out(ma) && faces_out(mb);
        if (along_ps != ps_out && ps_out != ru_out) along_ps = ps_out;
    }
    if (along_ps) {
        out.push_back({P, R, S});
        out.push_back({P, S, U});
    } else {
        out.push_back({P, R, U});
        out.push_back({R, S, U});
    }
}

}  // namespace

void generate_faces(std::size_t cell_index, const FaceInputs& in, std::vector<Triangle>& out) {
    const SurfaceCell& cell = in.cells[cell_index];
    const CellCoord& at = cell.address;
    const std::uint32_t coord[3] = {at.x, at.y, at.z};

    // The three quads need six distinct neighbours (one or two coordinates
    // decreased by 1); each is looked up once, on first need. Indexed by the
    // decreased axes as bits x = 1, y = 2, z = 4.
    enum : std::uint8_t { kUnknown, kMissing, kFound };
    std::uint8_t state[8] = {};
    std::uint32_t found_at[8] = {};
    auto neighbour = [&](unsigned axes, std::uint32_t& found) -> bool {
        if (state[axes] == kUnknown) {
            const bool present = find_neighbour(cell_index, in, coord, at.depth, axes, found_at[axes]);
            state[axes] = present ? kFound : kMissing;
        }
        found = found_at[axes];
        return state[axes] == kFound;
    };

    for (int k = 0; k < 3; ++k) {
        const double va = cell.corner_values[EdgeTable[4 * k][0]];
        const double vb = cell.corner_values[EdgeTable[4 * k][1]];
        const bool first_inside = va < in.iso_value;
        if (first_inside == (vb < in.iso_value)) continue;

        const int u = OtherAxes[k][0];
        const int v = OtherAxes[k][1];
        if (coord[u] == 0 || coord[v] == 0) continue;  // the edge lies on the root cube's boundary

        const unsigned bu = 1u << u;
        const unsigned bv = 1u << v;
        std::uint32_t a = 0, b = 0, d = 0;
        if (!neighbour(bu, a) || !neighbour(bv, b) || !neighbour(bu | bv, d)) continue;

        const std::uint64_t q[4] = {
            vertex_for_edge(in, static_cast<std::uint32_t>(cell_index), 4 * k),
            vertex_for_edge(in, a, 4 * k + 1),
            vertex_for_edge(in, b, 4 * k + 2),
            vertex_for_edge(in, d, 4 * k + 3),
        };
        emit_quad(q, k, first_inside, in.positions, out, in.orient_quads);
    }
}

bool gather_edge_quads(std::span<const EdgeCrossing> crossings, std::span<const std::uint32_t> edge_of,
                       std::size_t edges, const SlotAssignment& slots, EdgeQuads& out, bool with_cells) {
    constexpr std::uint32_t kEdgeBits = 29;
    if (edge_of.size() != crossings.size()) throw InternalFailure("edge numbers do not match the crossings");
    if (edges >= (std::size_t{1} << kEdgeBits) || slots.slot_count >= EdgeQuads::kNone) return false;
    const std::size_t n = crossings.size();
    out.members.resize(edges);
    parallel_for_index(edges, [&](std::size_t e) { out.members[e].fill(EdgeQuads::kNone); });
    // The cells around one edge are distinct, so no two crossings write the
    // same entry.
    parallel_for_index(n, [&](std::size_t i) {
        const EdgeCrossing& c = crossings[i];
        if (c.cell >= slots.first_slot.size() || c.edge >= 12 || edge_of[i] >= edges) {
            throw InternalFailure("crossing out of range");
        }
        if (c.component >= slots.vertex_count(c.cell)) throw InternalFailure("edge component out of range");
        out.members[edge_of[i]][c.edge % 4] = static_cast<std::uint32_t>(slots.first_slot[c.cell] + c.component);
    });
    // The owners in crossing order: counted, then written, per fixed chunk.
    constexpr std::size_t kChunks = 64;
    const std::size_t chunk_length = (n + kChunks - 1) / kChunks;
    std::array<std::size_t, kChunks + 1> start{};
    parallel_for_index(kChunks, [&](std::size_t chunk) {
        std::size_t count = 0;
        for (std::size_t i = chunk * chunk_length; i < std::min(n, (chunk + 1) * chunk_length); ++i) {
            count += crossings[i].edge % 4 == 0 ? 1 : 0;
        }
        start[chunk + 1] = count;
    });
    for (std::size_t chunk = 0; chunk < kChunks; ++chunk) start[chunk + 1] += start[chunk];
    out.owners.resize(start[kChunks]);
    if (with_cells) out.owner_cells.resize(start[kChunks]);
    parallel_for_index(kChunks, [&](std::size_t chunk) {
        std::size_t next = start[chunk];
        for (std::size_t i = chunk * chunk_length; i < std::min(n, (chunk + 1) * chunk_length); ++i) {
            const EdgeCrossing& c = crossings[i];
            if (c.edge % 4 != 0) continue;
            if (with_cells) out.owner_cells[next] = static_cast<std::uint32_t>(c.cell);
            out.owners[next++] = edge_of[i] | static_cast<std::uint32_t>(c.edge / 4) << 30 |
                                 static_cast<std::uint32_t>(c.first_inside ? 1 : 0) << kEdgeBits;
        }
    });
    return true;
}

void quad_faces(std::size_t j, const EdgeQuads& quads, std::span<const Vector3> positions,
                std::vector<Triangle>& out, bool orient) {
    const std::uint32_t owner = quads.owners[j];
    const std::uint32_t edge = owner & ((1u << 29) - 1);
    const std::array<std::uint32_t, 4>& m = quads.members[edge];
    // An edge on the root cube's boundary, or next to a cell of another
    // depth, lacks a member.
    for (const std::uint32_t slot : m) {
        if (slot == EdgeQuads::kNone) return;
    }
    const std::uint64_t q[4] = {m[0], m[1], m[2], m[3]};
    emit_quad(q, static_cast<int>(owner >> 30), ((owner >> 29) & 1) != 0, positions, out, orient);
}

}  // namespace voxtrel
