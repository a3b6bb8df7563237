// The construction driver: the stages of building an octree in the order
// they run. Every stage samples the field through the corner cache, one
// batch per step, on the calling thread.
#include "octree/build.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "octree/balance.hpp"
#include "octree/band.hpp"
#include "octree/corner_cache.hpp"
#include "octree/initial_grid.hpp"
#include "octree/navigation.hpp"
#include "octree/refine.hpp"
#include "octree/split.hpp"
#include "support/errors.hpp"
#include "support/memory.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

std::string format_point(const Vector3& p) {
    char text[128];
    std::snprintf(text, sizeof text, "(%.17g, %.17g, %.17g)", p.x, p.y, p.z);
    return text;
}

}  // namespace

double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return kFallbackMemoryBytes;
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

void check_build_arguments(const BoundingBox& box, std::uint8_t min_depth, std::uint8_t max_depth,
                           double memory_bytes) {
    if (max_depth > kMaxDepth) {
        throw ValueError("max_depth (" + std::to_string(max_depth) + ") must be at most " +
                         std::to_string(kMaxDepth) + ": corner coordinates are 32-bit lattice indices");
    }
    if (min_depth > max_depth) {
        throw ValueError("min_depth (" + std::to_string(min_depth) + ") must not be greater than max_depth (" +
                         std::to_string(max_depth) + ")");
    }
    if (box.bbox_max.x - box.bbox_min.x < 0.0 && box.bbox_max.y - box.bbox_min.y < 0.0 &&
        box.bbox_max.z - box.bbox_min.z < 0.0) {
        throw ValueError("bbox_max " + format_point(box.bbox_max) + " lies below bbox_min " +
                         format_point(box.bbox_min) + " on every axis");
    }
    const double side = std::ldexp(1.0, min_depth) + 1.0;
    const double points = side * side * side;
    const double needed = points * kInitialGridBytesPerPoint;
    if (needed > memory_bytes) {
        char count[32];
        std::snprintf(count, sizeof count, "%.0f", points);
        throw MemoryLimit("min_depth " + std::to_string(min_depth) + " needs an initial grid of " + count +
                          " points (about " + gigabytes(needed) + " of working memory at " +
                          std::to_string(static_cast<int>(kInitialGridBytesPerPoint)) +
                          " bytes per point), more than the " + gigabytes(memory_bytes) +
                          " of physical memory");
    }
}

void check_region(const LatticeRequest& lattice, std::uint8_t min_depth, std::uint8_t max_depth) {
    if (!lattice.has_region) return;
    const std::uint64_t cells = std::uint64_t{1} << max_depth;
    const std::uint64_t step = std::uint64_t{1} << (max_depth - min_depth);
    const char* names[3] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        const std::uint64_t lo = lattice.region_lo[a];
        const std::uint64_t hi = lattice.region_hi[a];
        if (!(lo < hi && hi <= cells)) {
            throw ValueError(std::string("region must satisfy 0 <= low < high <= 2**max_depth (") +
                             std::to_string(cells) + ") on every axis, got " + std::to_string(lo) + " .. " +
                             std::to_string(hi) + " on " + names[a]);
        }
        if (lo % step != 0 || hi % step != 0) {
            throw ValueError(std::string("region must consist of whole min_depth cells (multiples of ") +
                             std::to_string(step) + " finest cells), got " + std::to_string(lo) + " .. " +
                             std::to_string(hi) + " on " + names[a]);
        }
    }
}

namespace {

// The active box of a construction: the brick of the lattice, cut down to
// the region and its halo when there is one.
ActiveBox active_box(const ActiveBox& brick, const LatticeRequest& lattice, std::uint8_t max_depth) {
    if (!lattice.has_region) return brick;
    const std::uint32_t cells = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{1} << max_depth, 0xffffffffu));
    ActiveBox active;
    active.limited = true;
    for (int a = 0; a < 3; ++a) {
        const std::uint32_t lo = lattice.region_lo[a] - std::min(lattice.region_lo[a], lattice.halo_below);
        const std::uint32_t hi =
            lattice.region_hi[a] + std::min(cells - lattice.region_hi[a], lattice.halo_above);
        active.lo[a] = brick.limited ? std::max(lo, brick.lo[a]) : lo;
        active.hi[a] = brick.limited ? std::min(hi, brick.hi[a]) : hi;
        if (active.hi[a] < active.lo[a]) active.hi[a] = active.lo[a];
    }
    return active;
}

// The gradients at the corners of every surface leaf, by leaf index; a
// corner whose sample carried none gets a NaN gradient. The leaves are
// listed by a walk, then looked up in parallel.
void keep_surface_gradients(Octree& octree, const CornerCache& cache) {
    struct Leaf {
        CellCoord cell;
        std::uint32_t index;
    };
    std::vector<Leaf> leaves;
    leaves.reserve(octree.surface_leaves.size());
    walk_tree(octree, [&](const CellCoord& cell, const OctreeNode& node, NodeSlot) {
        if (node.kind == NodeKind::Interior) return kAllChildren;
        if (node.kind == NodeKind::Surface) leaves.push_back({cell, node.index});
        return kNoChildren;
    });
    const float none = std::nanf("");
    octree.surface_gradients.assign(octree.surface_leaves.size(), {});
    parallel_for_index(leaves.size(), [&](std::size_t j) {
        const Leaf& leaf = leaves[j];
        if (leaf.index >= octree.surface_gradients.size()) throw InternalFailure("surface leaf index out of range");
        CornerGradients& out = octree.surface_gradients[leaf.index];
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t k = cache.find_concurrent(corner_key(leaf.cell, i, octree.max_depth));
            if (k == CornerCache::npos || !cache.kept_gradient(k)) {
                out[i] = {none, none, none};
                continue;
            }
            const Vector3& g = cache.gradient(k);
            out[i] = {static_cast<float>(g.x), static_cast<float>(g.y), static_cast<float>(g.z)};
        }
    });
}

}  // namespace

BuildResult build_octree(Evaluator& evaluator, const BoundingBox& box, std::uint8_t min_depth,
                         std::uint8_t max_depth, double iso_value, double angle_threshold_deg, bool adaptive,
                         Evaluation evaluation, double lipschitz, const RangeMap* ranges,
                         const LatticeRequest& lattice) {
    check_build_arguments(box, min_depth, max_depth, physical_memory_bytes());
    check_region(lattice, min_depth, max_depth);

    BuildResult result;
    Octree& octree = result.octree;
    ActiveBox brick;
    const Cube cube = lattice.over_box ? box_lattice(box, max_depth, brick) : cube_of(box);
    octree.active = active_box(brick, lattice, max_depth);
    octree.cube_origin = cube.origin;
    octree.cube_size = cube.size;
    octree.iso_value = iso_value;
    octree.min_depth = min_depth;
    octree.max_depth = max_depth;
    CornerCache cache;
    const bool economical = evaluation == Evaluation::Economical;
    cache.estimate_missing_gradients = !economical;
    std::uint64_t& evaluations = result.evaluations;

    // The uniform grid of min_depth, sampled in one batch, and its tree.
    sample_initial_grid(evaluator, octree, cache, evaluations);
    // Economical extraction places the crossings of a field that gives
    // gradients from the gradients at the surface leaves' corners, so they
    // are kept to the end. Otherwise, economical tests of a tree that is not
    // adaptive read only the corner values (Surface leaves are refined
    // anyway, the others are bounded with the corner values' own gradients),
    // so no gradient is kept.
    const bool keep_corner_gradients = economical && cache.field_gradients;
    if (economical && !adaptive && !keep_corner_gradients) cache.stop_keeping_gradients();
    const RefinementRule rule{cos_threshold_of(angle_threshold_deg), economical, adaptive, lipschitz, ranges,
                              !economical || adaptive};
    build_uniform_tree(octree, cache, rule);
    result.initial_grid_crossed = subtree_has_surface(octree, octree.root);

    // Level by level towards max_depth, where the refinement tests ask.
    LeafSplitter splitter;
    if (evaluator.forecasts_depth()) splitter.forecast_depths(max_depth, evaluator.batch_limit(), adaptive);
    const LevelSplits last_level = [&] {
        if (!adaptive || !evaluator.forecasts_depth()) {
            return refine_levels(evaluator, octree, cache, rule, splitter, evaluations);
        }
        // Adaptive refinement stops where the surface is flat enough, so its
        // forecast is a careful one and may let through a depth that does not
        // fit; the level that does not fit still tells the deepest max_depth
        // the levels before it leave room for.
        try {
            return refine_levels(evaluator, octree, cache, rule, splitter, evaluations);
        } catch (const ForecastLimit&) {
            throw;
        } catch (const MemoryLimit& refused) {
            throw MemoryLimit("max_depth " + std::to_string(max_depth) + " does not fit: " + refused.what() +
                              "; at most max_depth " + std::to_string(splitter.last_split_depth()) + " fits");
        }
    }();
    splitter.release();

    if (max_depth > min_depth) {
        // Only the refinement tests read gradients (and economical crossings).
        if (!keep_corner_gradients) cache.stop_keeping_gradients();
        if (adaptive) {
            evaluations += balance_octree(evaluator, octree, cache);
        } else {
            // Economical refinement splits every Surface leaf, so all of
            // them are children of the last level's splits.
            refine_surface_band(evaluator, octree, cache, splitter, evaluations, economical,
                                economical ? &last_level : nullptr);
        }
    }
    octree.field_gradients = cache.field_gradients;
    if (keep_corner_gradients) keep_surface_gradients(octree, cache);
    // The cache's many small blocks go back to the system before the
    // extraction allocates its lists (a tile's are few: its extraction
    // reuses them).
    cache = {};
    if (!lattice.has_region) return_free_memory();
    return result;
}

}  // namespace voxtrel
