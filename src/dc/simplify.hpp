#pragma once

// Simplification of a finest-level mesh within a distance tolerance.
//
// The mesh made over the cells at max_depth is simplified bottom up over
// fixed, aligned blocks of the finest lattice: 2x2x2 cells, then 4x4x4, up
// to 64x64x64. At each level the clusters inside one block that the mesh
// connects (one per surface component in that block) are offered as one
// merge: every vertex of the cluster is replaced by one of them, chosen by
// the summed quadratic error of the cluster's crossing planes, so the
// representative is a vertex already on the level set, and at creases and
// corners the one that lies on them. A merge is taken only when
//  - the patch it removes is a disk: the triangles left around the
//    representative form one cycle and the Euler characteristic of the mesh
//    does not change, so the output stays a closed 2-manifold with the same
//    parts and genus;
//  - no triangle of the new fan turns over (its normal keeps the side of the
//    triangle it replaces and of the crossing planes under it);
//  - the new fan stays within the tolerance: sample points on its new edges
//    and inside it are measured against the crossing planes of the finest
//    vertex nearest to them (the nearest crossing's tangent plane, bent by
//    the curvature its planes show; at a crease the half-spaces of its
//    planes, intersected or joined), and the cluster's own vertices (which
//    lie on the level set) against the fan. Where the finest mesh itself is
//    further off than the tolerance, a triangle may keep that error, never
//    grow it.
// A cluster that fails stays as it is for the blocks; the live clusters
// around it may still merge with each other in the larger blocks above.
//
// Block clusters are power-of-two cubes, so their vertices end up about a
// power of two apart. Last, neighbouring clusters are joined two at a time
// wherever they lie: the mesh's edges, shortest first, each offer the merge
// of their two clusters under the same tests (the new fan sampled every two
// finest cells, as its triangles may be tens of cells across), in sweeps
// until one joins none. This pass runs alone, in edge order, so it too is
// the same whatever the number of threads.
//
// Merges never cross a block boundary, and the blocks of one level are
// worked in eight rounds by the parity of their coordinates: two blocks of a
// round are never neighbours, so no triangle has corners in both and no
// block reads what another block of its round writes. The outcome is the same
// whatever the number of threads, and faces, made once at the finest level
// and only renumbered, cannot open cracks.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dc/crossings.hpp"
#include "dc/faces.hpp"
#include "dc/surface_cells.hpp"
#include "support/buffers.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// The crossing planes (point and normal) each vertex was solved from:
// vertex v's are entries[offsets[v] .. offsets[v + 1]), indices into points
// and normals (one entry per crossing edge, shared by the cells around it).
struct VertexPlanes {
    UninitialisedVector<Vector3> points;
    UninitialisedVector<Vector3> normals;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> entries;
};

// Takes the crossing points and normals out of `refined` (which the caller
// no longer needs) and lists them per vertex slot.
VertexPlanes collect_vertex_planes(const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                   std::span<const std::size_t> crossing_offsets,
                                   std::span<const EdgeCrossing> crossings, RefinedCrossings& refined);

// A cell of the finest lattice (depth max_depth), by its integer coordinates.
using LatticeCell = std::array<std::uint32_t, 3>;

// The finest-lattice cell of each vertex, from the cell it was placed in
// (a coarser cell gives its lowest finest cell).
std::vector<LatticeCell> vertex_lattice_cells(const std::vector<SurfaceCell>& cells,
                                              std::span<const std::uint32_t> cell_of_vertex,
                                              std::uint8_t lattice_depth);

struct SimplifyCounts {
    std::uint64_t merges = 0;    // clusters of two or more clusters taken
    std::uint64_t rejected = 0;  // offered and refused
    // The median length of the finest mesh's edges 0-1 and 1-2 of each
    // triangle (the door's measure of a short edge when mending slivers).
    double finest_median_edge = 0.0;
};

// The largest block edge, in finest cells, that a merge may span.
constexpr int kSimplifyLevels = 6;  // 2, 4, 8, 16, 32, 64

// Simplifies the mesh in place: triangles that collapse are dropped, the
// vertices left are the representatives, in their old order, and `normals`
// (when not null) follow them. `lattice` is the frame of the finest cell at
// the cube's corner; `tolerance` is a distance in world units.
SimplifyCounts simplify_mesh(VertexList& vertices, TriangleList& triangles, VertexList* normals,
                             const VertexPlanes& planes, std::span<const LatticeCell> cell_of,
                             const CellFrame& lattice, double tolerance);

}  // namespace voxtrel
