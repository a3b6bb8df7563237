#include "dc/loops.hpp"

#include <limits>

#include "octree/lattice.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// A face's corners in cyclic order and its edges: edge i joins corners i and
// i + 1 (mod 4).
struct FaceRing {
    std::array<std::uint8_t, 4> corners{};
    std::array<std::uint8_t, 4> edges{};
};

// Where an edge lies on the two faces that contain it.
struct EdgeFaces {
    std::array<std::uint8_t, 2> face{};
    std::array<std::uint8_t, 2> position{};
};

struct LoopTables {
    std::array<FaceRing, 6> faces{};
    std::array<EdgeFaces, 12> edge_faces{};
    // Indexed by mask * 64 + outside-cut bits.
    std::vector<EdgeVertices> loops;
    // Per mask, bit f set when face f's segments share a loop.
    std::array<std::uint8_t, 256> shared_faces{};
};

int edge_between(int a, int b) {
    for (int e = 0; e < 12; ++e) {
        if ((EdgeTable[e][0] == a && EdgeTable[e][1] == b) || (EdgeTable[e][0] == b && EdgeTable[e][1] == a)) {
            return e;
        }
    }
    throw InternalFailure("no cell edge between two face corners");
}

bool inside(std::uint8_t mask, int corner) { return ((mask >> corner) & 1) != 0; }

bool changes_sign(std::uint8_t mask, int e) { return inside(mask, EdgeTable[e][0]) != inside(mask, EdgeTable[e][1]); }

// The position on face `ring` of the sign-changing edge paired with the one
// at `pos`: walking around the face away from the edge's inside end (or its
// outside end, for the outside cut), the first edge that changes sign.
int paired_position(const FaceRing& ring, std::uint8_t mask, int pos, bool outside_cut) {
    const int far_corner = ring.corners[(pos + 1) % 4];
    const bool far_inside = inside(mask, far_corner);
    const int step = (far_inside != outside_cut) ? 1 : 3;
    int p = pos;
    for (int k = 0; k < 3; ++k) {
        p = (p + step) % 4;
        if (changes_sign(mask, ring.edges[p])) return p;
    }
    throw InternalFailure("a face with one sign-changing edge");
}

EdgeVertices loops_of(const LoopTables& t, std::uint8_t mask, std::uint8_t outside_cut) {
    EdgeVertices out;
    if (mask == 0 || mask == 255) return out;
    // Each sign-changing edge is paired on each of its two faces, so the
    // pairs form disjoint cycles: number them by their lowest edge.
    constexpr std::uint8_t kNone = 0xff;
    std::array<std::uint8_t, 12> id{};
    id.fill(kNone);
    for (int start = 0; start < 12; ++start) {
        if (!changes_sign(mask, start) || id[start] != kNone) continue;
        const std::uint8_t loop = out.count++;
        int e = start;
        int came_from_face = -1;
        while (id[e] == kNone) {
            id[e] = loop;
            const EdgeFaces& ef = t.edge_faces[e];
            const int k = ef.face[0] == came_from_face ? 1 : 0;
            const int f = ef.face[k];
            const FaceRing& ring = t.faces[f];
            const int next = ring.edges[paired_position(ring, mask, ef.position[k], (outside_cut >> f) & 1)];
            came_from_face = f;
            e = next;
        }
    }
    for (int e = 0; e < 12; ++e) out.of_edge[e] = id[e] == kNone ? 0 : id[e];
    return out;
}

bool segments_share_loop(const LoopTables& t, std::uint8_t mask, int face) {
    const FaceRing& ring = t.faces[face];
    for (int i = 0; i < 4; ++i) {
        if (!changes_sign(mask, ring.edges[i])) return false;
    }
    // Edges 0 and 2 of the ring lie on different segments whichever way the
    // face is cut.
    const EdgeVertices& base = t.loops[mask * 64];
    return base.of_edge[ring.edges[0]] == base.of_edge[ring.edges[2]];
}

LoopTables make_tables() {
    LoopTables t;
    std::array<int, 12> seen{};
    for (int k = 0; k < 3; ++k) {
        const int u = OtherAxes[k][0];
        const int v = OtherAxes[k][1];
        for (int s = 0; s < 2; ++s) {
            FaceRing& ring = t.faces[2 * k + s];
            const int steps[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            for (int i = 0; i < 4; ++i) {
                ring.corners[i] = static_cast<std::uint8_t>((s << k) | (steps[i][0] << u) | (steps[i][1] << v));
            }
            for (int i = 0; i < 4; ++i) {
                const int e = edge_between(ring.corners[i], ring.corners[(i + 1) % 4]);
                ring.edges[i] = static_cast<std::uint8_t>(e);
                EdgeFaces& ef = t.edge_faces[e];
                ef.face[seen[e]] = static_cast<std::uint8_t>(2 * k + s);
                ef.position[seen[e]] = static_cast<std::uint8_t>(i);
                ++seen[e];
            }
        }
    }
    t.loops.resize(256 * 64);
    for (int m = 0; m < 256; ++m) {
        for (int cut = 0; cut < 64; ++cut) {
            t.loops[m * 64 + cut] = loops_of(t, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(cut));
        }
    }
    for (int m = 0; m < 256; ++m) {
        for (int f = 0; f < 6; ++f) {
            if (segments_share_loop(t, static_cast<std::uint8_t>(m), f)) {
                t.shared_faces[m] = static_cast<std::uint8_t>(t.shared_faces[m] | (1u << f));
            }
        }
    }
    return t;
}

const LoopTables& tables() {
    static const LoopTables t = make_tables();
    return t;
}

// The face of the neighbour across face f: the same axis, the other side.
int facing(int f) { return f ^ 1; }

}  // namespace

const EdgeVertices& cell_loops(std::uint8_t mask, std::uint8_t outside_cut) {
    return tables().loops[mask * 64 + (outside_cut & 63)];
}

bool face_segments_share_loop(std::uint8_t mask, int face) {
    return ((tables().shared_faces[mask] >> face) & 1) != 0;
}

namespace {

// A face of a cell whose two segments share a loop, and the address of the
// cell across it: the outside cut is decided by that neighbour.
struct CutQuery {
    std::uint32_t cell;
    std::uint8_t face;
    CellCoord neighbour;
};

void cut_queries(const SurfaceCell& cell, std::uint32_t index, std::uint8_t shared, std::vector<CutQuery>& out) {
    for (int f = 0; f < 6; ++f) {
        if (((shared >> f) & 1) == 0) continue;
        const int axis = f >> 1;
        std::uint32_t c[3] = {cell.address.x, cell.address.y, cell.address.z};
        if (f & 1) {
            if (c[axis] == std::numeric_limits<std::uint32_t>::max()) continue;
            ++c[axis];
        } else {
            if (c[axis] == 0) continue;
            --c[axis];
        }
        out.push_back({index, static_cast<std::uint8_t>(f), CellCoord{c[0], c[1], c[2], cell.address.depth}});
    }
}

constexpr std::uint32_t kNoCell = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<std::uint8_t> outside_cuts(const std::vector<SurfaceCell>& cells) {
    if (cells.size() > kNoCell) throw ValueError("too many surface cells for one extraction");
    std::vector<std::uint8_t> cuts(cells.size(), 0);
    // Faces whose segments share a loop are few (four sign changes on one
    // face), so only their neighbours are looked for: the wanted addresses
    // go into a small map, and one pass over the cells fills it in.
    const LoopTables& t = tables();
    OrderedRuns<CutQuery> runs;
    runs.run(cells.size(), [&](std::size_t begin, std::size_t end, std::vector<CutQuery>& out) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint8_t shared = t.shared_faces[cells[i].sign_mask];
            if (shared != 0) cut_queries(cells[i], static_cast<std::uint32_t>(i), shared, out);
        }
    });
    CellMap wanted;
    runs.for_each([&](const CutQuery& q) { wanted.try_emplace(q.neighbour, kNoCell); });
    if (wanted.empty()) return cuts;
    // Addresses are distinct, so each entry is written by one item at most;
    // the map itself is not changed.
    parallel_for_index(cells.size(), [&](std::size_t j) {
        const auto it = wanted.find(cells[j].address);
        if (it != wanted.end()) it->second = static_cast<std::uint32_t>(j);
    });
    runs.for_each([&](const CutQuery& q) {
        const std::uint32_t j = wanted.find(q.neighbour)->second;
        if (j != kNoCell && ((t.shared_faces[cells[j].sign_mask] >> facing(q.face)) & 1) != 0) {
            cuts[q.cell] = static_cast<std::uint8_t>(cuts[q.cell] | (1u << q.face));
        }
    });
    return cuts;
}

SlotAssignment assign_loop_slots(const std::vector<SurfaceCell>& cells) {
    // The loops stand in for the corner components, which are not kept.
    SlotAssignment out;
    const std::vector<std::uint8_t> cuts = outside_cuts(cells);
    const LoopTables& t = tables();
    out.loops.resize(cells.size());
    parallel_for_index(cells.size(), [&](std::size_t i) {
        out.loops[i] = &t.loops[cells[i].sign_mask * 64 + (cuts[i] & 63)];
    });
    number_slots(out, cells.size());
    return out;
}

}  // namespace voxtrel
