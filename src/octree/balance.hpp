#pragma once

// Finishing pass of adaptive extraction: face balancing between neighbouring
// leaves, then refinement of the coarse cells around sign-changing edges of
// Surface leaves. Also the corner batching that construction shares.

#include <cstdint>
#include <vector>

#include "eval/evaluator.hpp"
#include "octree/mod.hpp"

namespace voxtrel {

// Lattice points waiting for one batch of the field, in order of first
// collection with their world points. Each is claimed in the cache as a
// blank sample when collected (so the cache itself drops repeats and keys
// already cached), and filled in by evaluate_pending_corners.
struct PendingCorners {
    std::vector<std::uint32_t> samples;  // the claimed sample indices
    std::vector<Vector3> points;

    void add(const Octree& octree, CornerCache& cache, const CornerKey& key) {
        if (!cache.try_emplace(key).second) return;
        samples.push_back(static_cast<std::uint32_t>(cache.size() - 1));
        points.push_back(key_world_point(octree, key));
    }
    // The 27 lattice points that the children of a leaf cell need, in the
    // order children 0..7 list their corners 0..7.
    void add_split_corners(const Octree& octree, CornerCache& cache, const CellCoord& cell) {
        const std::uint32_t h = std::uint32_t{1} << (octree.max_depth - cell.depth - 1);
        const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
        for (const std::uint8_t p : SplitPointOrder) add(octree, cache, split_point_key(k0, h, p));
    }
};

// Evaluates the points in one batch (plus one finite-difference batch with
// step fd_step when the field gives no gradients), adds the evaluations to
// counter and stores sample k at cache index first + k. The points are
// written straight into the field's batch and its results read where they
// lie.
void evaluate_into_cache(Evaluator& evaluator, CornerCache& cache, const std::vector<Vector3>& points,
                         std::uint32_t first, double fd_step, std::uint64_t& counter);

// Evaluates the pending corners in one batch (plus one finite-difference
// batch when the field gives no gradients, step 0.01 * lattice_step), adds
// the evaluations to *counter and stores every sample in the cache,
// replacing what was there. Nothing is called when nothing is pending.
void evaluate_pending_corners(Evaluator& evaluator, const Octree& octree, CornerCache& cache,
                              const PendingCorners& pending, std::uint64_t& counter);

// True when the node is a Surface leaf or an Interior node with one below it.
bool subtree_has_surface(const Octree& octree, const OctreeNode& node);

// Splits the leaf at that cell into eight children made from the cache
// ("corner not in cache during balance subdivision" when one is missing).
// When the cell turns out to be Interior already, nothing changes.
void split_leaf(Octree& octree, const CornerCache& cache, const CellCoord& cell);

// Every Surface leaf's cell, depth first, children 0..7 in turn.
std::vector<CellCoord> collect_surface_leaves(const Octree& octree);

// Collects the corners of the uniform subdivision of a leaf cell down to
// target_depth (never past max_depth), child by child.
void gather_refine_corners(const Octree& octree, CornerCache& cache, const CellCoord& cell,
                           std::uint8_t target_depth, PendingCorners& pending);

// Subdivides a leaf cell uniformly down to target_depth (never past
// max_depth); blocks are appended in pre-order.
void refine_to_depth(Octree& octree, const CornerCache& cache, const CellCoord& cell, std::uint8_t target_depth);

// Face balancing: passes over all leaves until one marks nothing. Splits a
// leaf more than one level coarser than a face neighbour, an Empty or Full
// leaf coarser than a Surface neighbour, and a Surface leaf (above max_depth)
// whose same-depth neighbour is subdivided with surface below. Returns the
// evaluations spent.
std::uint64_t balance_faces(Evaluator& evaluator, Octree& octree, CornerCache& cache);

// Crossing-edge refinement: passes over the Surface leaves until one marks
// nothing. Every coarser leaf covering a same-depth cell around a
// sign-changing edge of a Surface leaf is subdivided down to that leaf's
// depth. Returns the evaluations spent.
std::uint64_t refine_crossing_edges(Evaluator& evaluator, Octree& octree, CornerCache& cache);

// Face balancing passes, then crossing-edge refinement passes, each until a
// pass marks nothing; one field batch per pass. Returns the evaluations spent.
std::uint64_t balance_octree(Evaluator& evaluator, Octree& octree, CornerCache& cache);

}  // namespace voxtrel
