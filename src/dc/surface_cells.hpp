#pragma once

// The flat view of a finished octree that every extraction stage shares: the
// surface leaves as a list, a map from cell address to list index, and the
// numbering of vertex slots (one per corner component of each cell).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dc/component.hpp"
#include "octree/lattice.hpp"
#include "octree/stats.hpp"
#include "octree/tree.hpp"
#include "support/flat_hash.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// Quantities derived once per extraction from the octree and the angle.
struct ExtractionParams {
    double lattice_step = 0.0;
    double fd_step = 0.0;        // step of every finite-difference estimate
    double cos_threshold = 0.0;  // two normals below this dot product mark a sharp feature
};
ExtractionParams extraction_params(const Octree& octree, double angle_threshold_deg);

// A surface leaf as the extraction stages read it. Its lower corner and edge
// are not kept (a third of its size): CellFrames forms them from the address.
struct SurfaceCell {
    std::array<double, 8> corner_values{};
    CellCoord address;
    std::uint8_t sign_mask = 0;
    std::uint32_t leaf = 0;  // its index in the octree's surface_leaves
};

// The lower corner and edge length of a cell.
struct CellFrame {
    Vector3 origin;
    double edge = 0.0;
};

// The frame of a cell from its address, the same doubles as a walk from the
// root that halves the edge at each level and adds it to the corner on the
// axes where the child lies on the far side. When the cube's corner is a
// whole number of finest cells and every such sum is exact, a multiply and
// an add give those doubles at once; otherwise the walk is replayed.
class CellFrames {
public:
    CellFrames() = default;
    CellFrames(const Vector3& cube_origin, double cube_size, std::uint8_t max_depth);

    CellFrame operator()(const CellCoord& address) const {
        if (address.depth >= kLevels) return replayed(address);
        const double edge = edges_[address.depth];
        if (!exact_sums_ || address.depth == 0 || address.depth > max_depth_) return replayed(address);
        return {{origin_.x + static_cast<double>(address.x) * edge, origin_.y + static_cast<double>(address.y) * edge,
                 origin_.z + static_cast<double>(address.z) * edge},
                edge};
    }

    double cube_size() const { return edges_[0]; }

private:
    static constexpr int kLevels = 32;
    CellFrame replayed(const CellCoord& address) const;

    Vector3 origin_;
    std::array<double, kLevels> edges_{};  // the halved edges, by depth
    std::uint8_t max_depth_ = 0;
    bool exact_sums_ = false;
};

// Surface leaves at min_depth or deeper, depth first with children 0..7.
// With `stats` given, the same walk also counts the nodes of each kind as
// collect_stats does (its evaluations are left alone).
std::vector<SurfaceCell> collect_surface_cells(const Octree& octree, OctreeStats* stats = nullptr);

// Address -> index in the cell list. Probed only, never iterated.
using CellMap = FlatMap<CellCoord, std::uint32_t, CellCoordHash>;
CellMap build_cell_map(const std::vector<SurfaceCell>& cells);

struct SlotAssignment {
    std::vector<const ComponentEntry*> components;  // per cell, into the component table; empty with loops
    std::vector<std::uint64_t> first_slot;          // per cell
    std::uint64_t slot_count = 0;
    // In the manifold mode, per cell: one vertex per surface loop instead of
    // one per component (into the table of dc/loops.hpp); empty otherwise.
    std::vector<const EdgeVertices*> loops;

    std::uint8_t vertex_count(std::size_t cell) const {
        return loops.empty() ? components[cell]->count : loops[cell]->count;
    }
    // The cell's own number (0 .. vertex_count - 1) of the vertex of a
    // sign-changing edge.
    std::uint8_t vertex_of_edge(std::size_t cell, std::uint8_t mask, int edge) const {
        if (!loops.empty()) return loops[cell]->of_edge[edge];
        const ComponentEntry& comp = *components[cell];
        return comp.count == 1 ? 0 : component_of_edge(mask, comp.ids, edge);
    }
};
SlotAssignment assign_slots(const std::vector<SurfaceCell>& cells);

// Numbers the slots cell after cell: first_slot[i] is the sum of the vertex
// counts of the cells before i, slot_count the sum of all.
void number_slots(SlotAssignment& slots, std::size_t cell_count);

}  // namespace voxtrel
