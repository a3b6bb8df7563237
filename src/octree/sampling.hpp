#pragma once

// Sampling the field into the corner cache: lattice points are claimed in
// the cache as blank samples while a stage collects them, then evaluated in
// one batch (plus one finite-difference batch when the field gives no
// gradients) and written into their claimed samples.

#include <cstdint>
#include <vector>

#include "eval/evaluator.hpp"
#include "octree/corner_cache.hpp"
#include "octree/lattice.hpp"
#include "octree/tree.hpp"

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
        const std::uint32_t h = half_edge(cell, octree.max_depth);
        const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
        for (const std::uint8_t p : SplitPointOrder) add(octree, cache, split_point_key(k0, h, p));
    }
};

// Evaluates the points in one batch (plus one finite-difference batch with
// step fd_step when the field gives no gradients), adds the evaluations to
// counter and stores sample k at cache index first + k. The points are
// written straight into the field's batch and its results read where they
// lie.
void evaluate_into_cache(Evaluator& evaluator, CornerCache& cache, std::span<const Vector3> points,
                         std::uint32_t first, double fd_step, std::uint64_t& counter);

// Evaluates the pending corners in one batch (plus one finite-difference
// batch when the field gives no gradients, step 0.01 * lattice_step), adds
// the evaluations to counter and stores every sample in the cache,
// replacing what was there. Nothing is called when nothing is pending.
void evaluate_pending_corners(Evaluator& evaluator, const Octree& octree, CornerCache& cache,
                              const PendingCorners& pending, std::uint64_t& counter);

}  // namespace voxtrel
