#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/buffers.hpp"
#include "dc/faces.hpp"
#include "eval/evaluator.hpp"
#include "octree/tree.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// A triangle mesh: seen from outside (where the field is not below the iso
// value) every triangle runs counter-clockwise.
// Both lists are filled by the workers of the parallel stages, so they are
// allocated without being cleared first.
struct Mesh {
    VertexList vertices;
    TriangleList triangles;
    // Unit field gradients at the vertices, when asked for (MeshOptions).
    VertexList normals;
    // Meshing a tile (MeshOptions::piece): per vertex, the key that names it
    // in every tile that has it (the depth-first rank of its cell, high and
    // low words, and its number in the cell) and whether it is the tile's
    // own; per triangle, the key of its place in the whole mesh's order (the
    // rank of the cell that made it and its number among that cell's).
    std::vector<std::array<std::uint64_t, 3>> vertex_keys;
    std::vector<std::uint8_t> owned;
    std::vector<std::array<std::uint64_t, 3>> face_keys;
    // A simplified mesh: the median edge of the finest mesh it was made from
    // (SimplifyCounts); otherwise 0.
    double finest_median_edge = 0.0;
};

// What a call may choose beyond the fixed pipeline. The defaults are the
// pipeline of `_voxtrel.extract_mesh`, batch for batch.
struct MeshOptions {
    Evaluation evaluation = Evaluation::Exact;
    // Keep only the connected part with the most triangles (otherwise all).
    bool keep_largest = true;
    // One more batch at the final vertices (six more without gradients) for
    // unit normals.
    bool normals = false;
    // One vertex per surface loop of a cell instead of one per group of
    // inside corners (dc/loops.hpp): a closed surface comes out a 2-manifold.
    bool manifold = false;
    // Quads split so that no triangle turns over against its edge where the
    // other diagonal avoids it (otherwise the flatter diagonal, as always).
    bool orient_quads = false;
    // Only vertices at corners may leave their cells (place_vertices).
    bool grow_at_corners_only = false;
    // How far the field's values may be off by rounding alone (economical
    // projection stops there; 0: treated as exact).
    double value_rounding = 0.0;
    // When not negative, the finest-level mesh is simplified so that the
    // surface moves by at most this distance (dc/simplify.hpp). Needs the
    // manifold faces of a tree refined to max_depth at the surface.
    double tolerance = -1.0;
    // One tile of the lattice: the cells whose lowest corner lies in the
    // finest-cell box [region_lo, region_hi) are the tile's own. Their
    // vertices are kept, and the triangles they make (those of the edges
    // through that corner, so every edge belongs to one tile), with the
    // vertices of other cells that those triangles use. The tree must hold
    // the tile's cells and one finest cell around it as the whole tree would.
    bool piece = false;
    std::array<std::uint32_t, 3> region_lo{0, 0, 0};
    std::array<std::uint32_t, 3> region_hi{0, 0, 0};
};

// Dual Contouring over the surface cells of a finished octree. Evaluates the
// field in a fixed number of batches on the calling thread; the per-item
// stages run on the worker pool and never depend on the thread count.
// With `octree_stats` given, the octree's node counts are written there on
// the way (evaluations left alone).
Mesh dual_contour(Evaluator& evaluator, Octree octree, double angle_threshold_deg,
                  const MeshOptions& options = {}, OctreeStats* octree_stats = nullptr);

}  // namespace voxtrel
