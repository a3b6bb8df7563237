#pragma once

// Leaves made from cached corner samples, and leaves split into eight
// children: one at a time (balancing), or many in one batch with one field
// call for all their new corners (level refinement and the surface band).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "eval/evaluator.hpp"
#include "octree/corner_cache.hpp"
#include "octree/forecast.hpp"
#include "octree/lattice.hpp"
#include "octree/tree.hpp"
#include "support/buffers.hpp"

namespace voxtrel {

// A leaf from the eight corner samples (corner order). A Surface leaf's data
// is appended to octree.surface_leaves and the node keeps its index.
OctreeNode make_leaf(Octree& octree, const std::array<const CornerSample*, 8>& samples, double iso_value);

// A leaf from its corner values and their sign mask (bit i set when corner
// i is inside); has_gradients is kept for a Surface leaf.
OctreeNode leaf_of_mask(Octree& octree, std::uint8_t mask, const std::array<double, 8>& values,
                        bool has_gradients);

// The same from cached samples, given by their indices in corner order.
OctreeNode make_leaf(Octree& octree, const CornerCache& cache, const std::array<std::uint32_t, 8>& samples,
                     double iso_value);

// The eight children of a leaf cell, made from cached samples; throws
// InternalFailure(missing_message) when a corner is not cached. Surface
// children are appended to octree.surface_leaves.
ChildBlock make_children(Octree& octree, const CornerCache& cache, const CellCoord& cell,
                         const char* missing_message);

// Splits the leaf at that cell (which lies at exactly its depth, below
// max_depth) into eight children made from the cache.
void subdivide_leaf(Octree& octree, const CornerCache& cache, const CellCoord& cell);

// Splits the leaf at that cell into eight children made from the cache
// ("corner not in cache during balance subdivision" when one is missing).
// When the cell turns out to be Interior already, nothing changes.
void split_leaf(Octree& octree, const CornerCache& cache, const CellCoord& cell);

// A leaf chosen for splitting and the slot that holds it.
struct SplitCell {
    CellCoord cell;
    NodeSlot slot;
};

// Corner sample indices of a cell, in corner order.
using CornerIndices = std::array<std::uint32_t, 8>;

// What splitting one cell adds, for the memory budget: its new lattice
// points (19 at most, 9 to 10 a cell measured on smooth surfaces, where
// neighbours share them; 12 counted), each with its cache sample and index
// (48 bytes) and its share of the batch: points, values and gradients and
// as much again for the field's own temporaries (128 bytes); its block, the
// Surface leaf entries of its children and the working lists.
inline constexpr double kSplitPointsPerCell = 12.0;
inline constexpr double kSplitBatchBytesPerPoint = 128.0;
inline constexpr double kSplitBytesPerCell =
    kSplitPointsPerCell * (48.0 + kSplitBatchBytesPerPoint) + 64.0 + 8 * 72.0 + 27 * 4.0;

// The estimate for splitting `cells` cells when no batch may pass
// `batch_limit` points (0: no limit, the batch takes every new point).
inline double split_bytes(std::size_t cells, std::size_t batch_limit) {
    const double n = static_cast<double>(cells);
    if (batch_limit == 0) return n * kSplitBytesPerCell;
    const double batch_points = std::min(n * kSplitPointsPerCell, static_cast<double>(batch_limit));
    return n * (kSplitBytesPerCell - kSplitPointsPerCell * kSplitBatchBytesPerPoint) +
           batch_points * kSplitBatchBytesPerPoint;
}

// Splits leaves in batches. The working lists are kept between batches so
// that their memory is reused.
class LeafSplitter {
public:
    // Evaluates the missing corners of the children of every cell in one
    // batch (first-use order, children 0..7, corners 0..7; in several
    // batches, cut between cells, when the evaluator sets a batch limit
    // the batch would pass), adding the
    // evaluations to `evaluations`, then splits the cells in order: the
    // blocks of the children take the next block indices, cell by cell.
    //
    // Each of the 27 lattice points of a split is probed once: a miss
    // inserts a placeholder that the batch fills in, so the cache itself
    // removes duplicates, and the children are made from the sample indices
    // gathered here. New samples take the next indices, in batch order. The
    // cells' own corner samples are taken from corners when given, else
    // looked up.
    void split(Evaluator& evaluator, Octree& octree, CornerCache& cache, const std::vector<SplitCell>& cells,
               const std::vector<CornerIndices>* corners, std::uint64_t& evaluations);

    // The sample index of split point p (see child_corner_point) of cell k
    // of the last batch, until the next batch.
    std::uint32_t point(std::size_t k, int p) const { return points_[27 * k + static_cast<std::size_t>(p)]; }

    // From here on, every batch first checks the forecast of the levels
    // down to max_depth (DepthForecast), the uniform one or, for level by
    // level adaptive refinement, the adaptive one.
    void forecast_depths(std::uint8_t max_depth, std::size_t batch_limit, bool adaptive = false) {
        forecast_.emplace(max_depth, batch_limit, adaptive);
    }

    // The depth of the cells the last batch split (or was refused to
    // split); 0 before any.
    std::uint8_t last_split_depth() const { return last_split_depth_; }

    // Gives back the memory of the working lists (the last level's can be
    // the largest a construction holds).
    void release() {
        points_ = {};
        new_points_ = {};
        owned_ = {};
        masks_ = {};
        surface_counts_ = {};
    }

private:
    // Sign masks of the children of a split, and which children have a
    // gradient at all eight corners (bit c).
    struct ChildMasks {
        std::uint8_t mask[8];
        std::uint8_t gradients;
    };
    ChildMasks child_masks(const CornerCache& cache, double iso_value, std::size_t k) const;

    std::vector<std::uint32_t> points_;  // the 27 sample indices of split k at 27k ..
    UninitialisedVector<Vector3> new_points_;  // the batch's new points, in index order
    UninitialisedVector<std::uint32_t> owned_;  // per split, which of its new points it added (bit i: NewSplitPoints[i])
    std::vector<ChildMasks> masks_;
    std::vector<std::uint32_t> surface_counts_;
    std::uint8_t last_split_depth_ = 0;
    std::optional<DepthForecast> forecast_;
};

}  // namespace voxtrel
