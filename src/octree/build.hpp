#pragma once

#include <cstdint>

#include "eval/evaluator.hpp"
#include "octree/lattice.hpp"
#include "octree/refine.hpp"
#include "octree/tree.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

struct BuildResult {
    Octree octree;
    std::uint64_t evaluations = 0;
    // Whether a cell of the min_depth grid changed sign: when none did, only
    // the refinement tests could find the surface.
    bool initial_grid_crossed = false;
};

// What one point of the initial grid costs while it is evaluated and cached,
// counted generously: its key and point, the field's input and output arrays
// and their copies, the finite-difference stencil (six points, six values)
// when the field gives no gradients, and the cache entry at its load factor.
inline constexpr double kInitialGridBytesPerPoint = 1024.0;

// Used when the physical memory cannot be read.
inline constexpr double kFallbackMemoryBytes = 8e9;

// The machine's physical memory in bytes.
double physical_memory_bytes();

// Refuses, before the field is called: max_depth above 31 and min_depth above
// max_depth (ValueError), a box inverted on all three axes (ValueError), and
// an initial grid whose estimated working memory exceeds memory_bytes
// (MemoryLimit).
void check_build_arguments(const BoundingBox& box, std::uint8_t min_depth, std::uint8_t max_depth,
                           double memory_bytes);

// Samples the field on the corner lattice in batches and builds the octree:
// uniform to min_depth, refined level by level towards max_depth, then either
// balanced (adaptive, as extract_mesh's adaptive=True asks) or brought to
// max_depth along the surface band (as for extract_mesh's default and for
// build_octree_adaptive, whose name says only that the tree is an octree
// refined where the field asks).
// Arguments are checked first (check_build_arguments). Economical evaluation
// refines with the economical tests (RefinementRule), samples without finite
// differences and keeps the band to the faces the surface crosses.
// A positive `lipschitz` bounds how fast the field changes per unit of
// length: then every cell the level set may pass through, by that bound, is
// split down to max_depth (unless adaptive keeps Surface leaves coarse), so
// a part thinner than the coarse cells is not missed (RefinementRule).
// Where the lattice lies and which part of it is worked on. By default the
// cube around the box (cube_of), all of it.
struct LatticeRequest {
    // Lay the lattice over the box itself (box_lattice): a non-cubic box is
    // meshed inside its own faces, at the cost of its own volume.
    bool over_box = false;
    // One tile of the lattice: finest cells [region_lo, region_hi). The
    // construction works on the tile and a layer of finest cells around it,
    // halo_below cells thick below its lower faces and halo_above above its
    // upper ones, and on nothing else. One cell each way holds the cells its
    // faces and its band read; economical crossings of a field without
    // gradients take an edge's normal from the first cell of the edge and
    // look at every cell of an edge, which reaches two cells further below
    // and one above.
    bool has_region = false;
    std::array<std::uint32_t, 3> region_lo{0, 0, 0};
    std::array<std::uint32_t, 3> region_hi{0, 0, 0};
    std::uint32_t halo_below = 1;
    std::uint32_t halo_above = 1;
};

// Refuses a region that is empty, leaves the lattice or splits a cell of
// min_depth (ValueError).
void check_region(const LatticeRequest& lattice, std::uint8_t min_depth, std::uint8_t max_depth);

BuildResult build_octree(Evaluator& evaluator, const BoundingBox& box, std::uint8_t min_depth,
                         std::uint8_t max_depth, double iso_value, double angle_threshold_deg,
                         bool adaptive, Evaluation evaluation = Evaluation::Exact, double lipschitz = 0.0,
                         const RangeMap* ranges = nullptr, const LatticeRequest& lattice = {});

}  // namespace voxtrel
