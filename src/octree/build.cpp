#include "octree/build.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "octree/balance.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

constexpr double kLargestDouble = 1.7976931348623157e308;
constexpr double kTiny = 1e-12;

struct Builder {
    Evaluator& evaluator;
    Octree& octree;
    CornerCache cache;
    double cos_threshold = 0.0;
    std::uint64_t evaluations = 0;

    std::uint32_t cached(const CornerKey& key, const char* message) const {
        const std::uint32_t index = cache.find(key);
        if (index == CornerCache::npos) throw InternalFailure(message);
        return index;
    }

    // The tree of one cell down to target_depth over the initial grid; octets
    // of eight Empty (or eight Full) children collapse into one leaf.
    OctreeNode build_uniform_subtree(const CellCoord& cell, std::uint8_t target_depth) {
        if (cell.depth == target_depth) {
            std::array<std::uint32_t, 8> samples;
            for (int i = 0; i < 8; ++i) {
                samples[i] = cached(corner_key(cell, i, octree.max_depth), "corner not in cache");
            }
            return make_leaf(octree, cache, samples, octree.iso_value);
        }
        ChildBlock children;
        for (int c = 0; c < 8; ++c) children[c] = build_uniform_subtree(child_cell(cell, c), target_depth);
        bool all_full = true;
        bool all_empty = true;
        for (const OctreeNode& child : children) {
            all_full = all_full && child.kind == NodeKind::Full;
            all_empty = all_empty && child.kind == NodeKind::Empty;
        }
        if (all_full) return {NodeKind::Full, 0};
        if (all_empty) return {NodeKind::Empty, 0};
        const auto index = static_cast<std::uint32_t>(octree.blocks.size());
        octree.blocks.push_back(children);
        return {NodeKind::Interior, index};
    }

    // A leaf chosen for splitting and the slot that holds it.
    struct SplitCell {
        CellCoord cell;
        NodeSlot slot;
    };

    // Corner sample indices of a cell, in corner order.
    using CornerIndices = std::array<std::uint32_t, 8>;

    // The leaves at exactly this depth that the refinement tests select, in
    // depth-first order, with their corner samples.
    void collect_refinement_cells(const OctreeNode& node, const CellCoord& cell, NodeSlot slot,
                                  std::uint8_t depth, std::vector<SplitCell>& cells,
                                  std::vector<CornerIndices>& corners) const {
        if (node.kind == NodeKind::Interior) {
            if (cell.depth >= depth) return;
            const ChildBlock& block = octree.blocks[node.index];
            for (int c = 0; c < 8; ++c) {
                collect_refinement_cells(block[c], child_cell(cell, c), {node.index, static_cast<std::uint8_t>(c)},
                                         depth, cells, corners);
            }
            return;
        }
        if (cell.depth != depth) return;
        CornerIndices samples;
        for (int i = 0; i < 8; ++i) samples[i] = cache.find(corner_key(cell, i, octree.max_depth));
        consider_refinement(node, cell, slot, samples, cells, corners);
    }

    void consider_refinement(const OctreeNode& node, const CellCoord& cell, NodeSlot slot,
                             const CornerIndices& samples, std::vector<SplitCell>& cells,
                             std::vector<CornerIndices>& corners) const {
        const bool refine = node.kind == NodeKind::Surface
                                ? surface_needs_refinement(node, samples)
                                : uniform_leaf_needs_refinement(octree, cache, cell, samples);
        if (refine) {
            cells.push_back({cell, slot});
            corners.push_back(samples);
        }
    }

    // A Surface leaf's corner gradients are the cache samples of its corners.
    bool surface_needs_refinement(const OctreeNode& node, const CornerIndices& samples) const {
        if (!octree.surface_leaves[node.index].has_gradients) return false;
        std::array<Vector3, 8> gradients;
        for (int i = 0; i < 8; ++i) {
            if (samples[i] == CornerCache::npos) throw InternalFailure("corner not in cache");
            gradients[i] = cache.gradient(samples[i]);
        }
        return surface_leaf_needs_refinement(gradients, cos_threshold);
    }

    // The leaves one level below the cells just split are exactly their
    // children (only those cells were split at their depth), and in
    // depth-first order: the children of each cell, cell by cell. Their
    // corner samples come from the split's lattice points, without lookups.
    void select_children(const std::vector<SplitCell>& parents, std::uint32_t first_block,
                         std::vector<SplitCell>& cells, std::vector<CornerIndices>& corners) const {
        for (std::size_t k = 0; k < parents.size(); ++k) {
            const auto block = static_cast<std::uint32_t>(first_block + k);
            for (int c = 0; c < 8; ++c) {
                CornerIndices samples;
                for (int i = 0; i < 8; ++i) samples[i] = split_points[27 * k + child_corner_point(c, i)];
                consider_refinement(octree.blocks[block][c], child_cell(parents[k].cell, c),
                                    {block, static_cast<std::uint8_t>(c)}, samples, cells, corners);
            }
        }
    }

    // Evaluates the missing corners of the children of every cell in one
    // batch (first-use order, children 0..7, corners 0..7), then splits the
    // cells in order.
    //
    // Each of the 27 lattice points of a split is probed once: a miss inserts
    // a placeholder that the batch fills in, so the cache itself removes
    // duplicates, and the children are made from the sample indices gathered
    // here. New samples take the next indices, in batch order. The working
    // lists are kept between calls so that their memory is reused; the 27
    // sample indices of split k stay in split_points[27k ..] until the next
    // call. The cells' own corner samples are taken from corners when given,
    // else looked up.
    std::vector<std::uint32_t> split_points;
    std::vector<Vector3> new_points;

    void split_cells(const std::vector<SplitCell>& cells, const std::vector<CornerIndices>* corners = nullptr) {
        if (cells.empty()) return;
        std::vector<std::uint32_t>& points = split_points;
        points.resize(27 * cells.size());
        new_points.clear();
        const std::size_t first_new = cache.size();
        const double step = lattice_step(octree);
        // The cells' own corners: the leaves were made from these samples.
        // Looked up in parallel when not given (nothing is added meanwhile).
        parallel_for_index(cells.size(), [&](std::size_t k) {
            for (int i = 0; i < 8; ++i) {
                const std::uint32_t index = corners != nullptr
                                                ? (*corners)[k][i]
                                                : cache.find_concurrent(corner_key(cells[k].cell, i, octree.max_depth));
                if (index == CornerCache::npos) throw InternalFailure("corner not in cache during subdivision");
                points[27 * k + child_corner_point(i, i)] = index;
            }
        });
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const CellCoord& cell = cells[k].cell;
            const std::uint32_t h = std::uint32_t{1} << (octree.max_depth - cell.depth - 1);
            const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
            CornerCache::SplitBox box = CornerCache::split_box(k0, h);
            for (const std::uint8_t p : NewSplitPoints) {
                const CornerKey key = split_point_key(k0, h, p);
                const auto [index, inserted] = cache.try_emplace_split(box, p);
                if (inserted) new_points.push_back(key_world_point(octree.cube_origin, step, key));
                points[27 * k + p] = index;
            }
        }
        // New samples were added in batch order, at the end of the cache.
        evaluate_into_cache(evaluator, cache, new_points, static_cast<std::uint32_t>(first_new), 0.01 * step,
                            evaluations);
        // The children of every split, in parallel: a first pass counts each
        // split's Surface children, so that every split knows where its
        // leaves go in the side table; a second writes the split's block,
        // its leaves and the node that turns Interior.
        const std::size_t n = cells.size();
        surface_counts.resize(n + 1);
        split_masks.resize(n);
        parallel_for_index(n, [&](std::size_t k) {
            split_masks[k] = child_masks(k);
            int count = 0;
            for (int c = 0; c < 8; ++c) count += split_masks[k].mask[c] != 0 && split_masks[k].mask[c] != 255;
            surface_counts[k + 1] = static_cast<std::uint32_t>(count);
        });
        surface_counts[0] = static_cast<std::uint32_t>(octree.surface_leaves.size());
        for (std::size_t k = 0; k < n; ++k) surface_counts[k + 1] += surface_counts[k];
        const auto first_block = static_cast<std::uint32_t>(octree.blocks.size());
        octree.blocks.extend_unwritten(first_block + n);
        octree.surface_leaves.extend_unwritten(surface_counts[n]);
        parallel_for_index(n, [&](std::size_t k) {
            const ChildMasks& m = split_masks[k];
            std::uint32_t next_surface = surface_counts[k];
            ChildBlock& children = octree.blocks[first_block + k];
            for (int c = 0; c < 8; ++c) {
                if (m.mask[c] == 0) {
                    children[c] = {NodeKind::Empty, 0};
                } else if (m.mask[c] == 255) {
                    children[c] = {NodeKind::Full, 0};
                } else {
                    SurfaceLeaf& leaf = octree.surface_leaves[next_surface];
                    for (int i = 0; i < 8; ++i) {
                        leaf.corner_values[i] = cache.value(split_points[27 * k + child_corner_point(c, i)]);
                    }
                    leaf.has_gradients = (m.gradients >> c) & 1u;
                    leaf.sign_mask = m.mask[c];
                    children[c] = {NodeKind::Surface, next_surface++};
                }
            }
            node_at(octree, cells[k].slot) = {NodeKind::Interior, static_cast<std::uint32_t>(first_block + k)};
        });
    }

    // Sign masks of the children of a split, and which children have a
    // gradient at all eight corners (bit c).
    struct ChildMasks {
        std::uint8_t mask[8];
        std::uint8_t gradients;
    };
    ChildMasks child_masks(std::size_t k) const {
        ChildMasks m;
        bool inside[27];
        bool gradient[27];
        const double iso_value = octree.iso_value;
        for (int p = 0; p < 27; ++p) {
            const std::uint32_t index = split_points[27 * k + p];
            inside[p] = is_inside(cache.value(index), iso_value);
            gradient[p] = cache.has_gradient(index);
        }
        m.gradients = 0;
        for (int c = 0; c < 8; ++c) {
            std::uint8_t mask = 0;
            bool has_gradients = true;
            for (int i = 0; i < 8; ++i) {
                const int p = child_corner_point(c, i);
                if (inside[p]) mask = static_cast<std::uint8_t>(mask | (1u << i));
                has_gradients = has_gradients && gradient[p];
            }
            m.mask[c] = mask;
            if (has_gradients) m.gradients = static_cast<std::uint8_t>(m.gradients | (1u << c));
        }
        return m;
    }
    std::vector<ChildMasks> split_masks;
    std::vector<std::uint32_t> surface_counts;


    // A Surface leaf that the surface band still has to look at, with the
    // face directions whose neighbour already exists at max_depth.
    struct BandLeaf {
        unsigned __int128 rank;
        CellCoord cell;
        NodeSlot slot;
        std::uint8_t finest_faces;
    };

    // Brings every Surface leaf to max_depth, and splits Empty or Full leaves
    // that are coarser than a finest Surface leaf across a face.
    //
    // Each iteration looks at the Surface leaves in depth-first order, which
    // is the order of a walk over all leaves; leaves of any other kind add
    // nothing. A finest Surface leaf whose six face neighbours all exist at
    // max_depth keeps them (the tree only grows finer), so it leaves the list
    // for good, and a direction found finest is not probed again. The
    // Surface children of each iteration's splits join the list in rank order.
    void refine_surface_band() {
        const std::uint8_t max_depth = octree.max_depth;
        std::vector<BandLeaf> band;
        walk_leaves(octree.root, CellCoord{}, NodeSlot{},
                    [&](const CellCoord& cell, const OctreeNode& node, NodeSlot slot) {
                        if (node.kind == NodeKind::Surface) {
                            band.push_back({depth_first_rank(cell, max_depth), cell, slot, 0});
                        }
                    });
        std::vector<BandLeaf> kept;
        std::vector<BandLeaf> fresh;
        std::vector<BandLeaf> merged;
        CellSet seen;
        std::vector<SplitCell> split;
        std::vector<std::vector<BandCandidate>> parts;
        for (;;) {
            // The probes of fixed runs of the band in parallel, each run with
            // its own finder and its own list; the lists are then read in
            // band order, so the outcome does not depend on the threads.
            const std::size_t runs = (band.size() + kBandRun - 1) / kBandRun;
            if (parts.size() < runs) parts.resize(runs);
            parallel_for_index(runs, [&](std::size_t r) {
                std::vector<BandCandidate>& out = parts[r];
                out.clear();
                NodeFinder finder(octree);
                const std::size_t end = std::min(band.size(), (r + 1) * kBandRun);
                for (std::size_t i = r * kBandRun; i < end; ++i) probe_band_leaf(band[i], finder, out);
            });
            // Surface leaves are split as they are; an Empty or Full leaf
            // may be the neighbour of several and is split once.
            seen.clear();
            split.clear();
            for (std::size_t r = 0; r < runs; ++r) {
                for (const BandCandidate& candidate : parts[r]) {
                    if (candidate.surface || seen.insert(candidate.split.cell).second) split.push_back(candidate.split);
                }
            }
            kept.clear();
            for (const BandLeaf& leaf : band) {
                if (leaf.cell.depth == max_depth && leaf.finest_faces != 0x3f) kept.push_back(leaf);
            }
            if (split.empty()) return;
            const auto first_block = static_cast<std::uint32_t>(octree.blocks.size());
            split_cells(split);

            fresh.clear();
            for (std::size_t k = 0; k < split.size(); ++k) {
                const auto block = static_cast<std::uint32_t>(first_block + k);
                // A child's rank is its parent's with the child index in the
                // three bits of the child's level.
                const unsigned __int128 parent_rank = depth_first_rank(split[k].cell, max_depth);
                const unsigned child_shift = 3u * static_cast<unsigned>(max_depth - split[k].cell.depth - 1);
                for (int c = 0; c < 8; ++c) {
                    if (octree.blocks[block][c].kind != NodeKind::Surface) continue;
                    const CellCoord child = child_cell(split[k].cell, c);
                    // A finest child's siblings are finest leaves: the three
                    // faces towards them need no probe.
                    std::uint8_t faces = 0;
                    if (child.depth == max_depth) {
                        for (int axis = 0; axis < 3; ++axis) {
                            const int upper = (c >> axis) & 1;
                            faces = static_cast<std::uint8_t>(faces | (1u << (2 * axis + (upper ? 0 : 1))));
                        }
                    }
                    fresh.push_back({parent_rank | (static_cast<unsigned __int128>(c) << child_shift), child,
                                     {block, static_cast<std::uint8_t>(c)}, faces});
                }
            }
            const auto by_rank = [](const BandLeaf& a, const BandLeaf& b) { return a.rank < b.rank; };
            // Splits of Surface leaves alone come in rank order, and so do
            // their children; only neighbours split in between need a sort.
            if (!std::is_sorted(fresh.begin(), fresh.end(), by_rank)) std::sort(fresh.begin(), fresh.end(), by_rank);
            if (kept.empty()) {
                band.swap(fresh);
                continue;
            }
            merged.clear();
            merged.reserve(kept.size() + fresh.size());
            std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), std::back_inserter(merged), by_rank);
            band.swap(merged);
        }
    }

    // A leaf that the band will split: a Surface leaf above max_depth, or
    // an Empty or Full neighbour of a finest Surface leaf.
    struct BandCandidate {
        SplitCell split;
        bool surface;
    };
    static constexpr std::size_t kBandRun = 4096;

    // Looks at one band leaf: a Surface leaf above max_depth is itself split;
    // a finest one probes its faces not yet known finest, records those found
    // finest, and lists its coarser Empty or Full neighbours.
    void probe_band_leaf(BandLeaf& leaf, NodeFinder& finder, std::vector<BandCandidate>& out) const {
        const std::uint8_t max_depth = octree.max_depth;
        const CellCoord& cell = leaf.cell;
        if (cell.depth < max_depth) {
            out.push_back({{cell, leaf.slot}, true});
            return;
        }
        const std::uint32_t last = static_cast<std::uint32_t>((std::uint64_t{1} << cell.depth) - 1);
        for (int dir = 0; dir < 6; ++dir) {
            if (leaf.finest_faces & (1u << dir)) continue;
            CellCoord neighbour = cell;
            std::uint32_t& coord = (dir >> 1) == 0 ? neighbour.x : ((dir >> 1) == 1 ? neighbour.y : neighbour.z);
            if (dir & 1) {
                if (coord == last) {
                    leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | (1u << dir));
                    continue;
                }
                ++coord;
            } else {
                if (coord == 0) {
                    leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | (1u << dir));
                    continue;
                }
                --coord;
            }
            const FoundNode found = finder.find(neighbour);
            if (found.levels == max_depth) {
                leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | (1u << dir));
                continue;
            }
            if (found.node.kind == NodeKind::Empty || found.node.kind == NodeKind::Full) {
                const unsigned shift = static_cast<unsigned>(cell.depth - found.levels);
                out.push_back(
                    {{{neighbour.x >> shift, neighbour.y >> shift, neighbour.z >> shift, found.levels}, found.slot},
                     false});
            }
        }
    }

    template <class Visit>
    void walk_leaves(const OctreeNode& node, const CellCoord& cell, NodeSlot slot, Visit&& visit) const {
        if (node.kind != NodeKind::Interior) {
            visit(cell, node, slot);
            return;
        }
        const ChildBlock& block = octree.blocks[node.index];
        for (int c = 0; c < 8; ++c) {
            walk_leaves(block[c], child_cell(cell, c), {node.index, static_cast<std::uint8_t>(c)}, visit);
        }
    }
};

std::string format_point(const Vector3& p) {
    char text[128];
    std::snprintf(text, sizeof text, "(%.17g, %.17g, %.17g)", p.x, p.y, p.z);
    return text;
}

std::string format_gigabytes(double bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

}  // namespace

double cos_threshold_of(double angle_deg) { return std::cos(angle_deg * 3.141592653589793 / 180.0); }

bool surface_leaf_needs_refinement(const std::array<Vector3, 8>& gradients, double cos_threshold) {
    double lengths[8];
    Vector3 normals[8];
    int normal_count = 0;
    for (int i = 0; i < 8; ++i) {
        const Vector3& g = gradients[i];
        lengths[i] = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
        if (lengths[i] > kTiny) {
            normals[normal_count++] = {g.x / lengths[i], g.y / lengths[i], g.z / lengths[i]};
        }
    }
    if (normal_count >= 2) {
        // NaN products never win the comparison, so they are ignored.
        double smallest = 1.0;
        for (int i = 0; i < normal_count; ++i) {
            for (int j = i + 1; j < normal_count; ++j) {
                const double d =
                    normals[i].x * normals[j].x + normals[i].y * normals[j].y + normals[i].z * normals[j].z;
                if (d < smallest) smallest = d;
            }
        }
        if (cos_threshold > smallest) return true;
    }
    double lo = kLargestDouble;
    double hi = 0.0;
    for (const double length : lengths) {
        if (length < lo) lo = length;
        if (length > hi) hi = length;
    }
    return lo > kTiny && hi > 4.0 * lo;
}

bool uniform_leaf_needs_refinement(const Octree& octree, const CornerCache& cache, const CellCoord& cell,
                                   const std::array<std::uint32_t, 8>& corners) {
    double dmin = kLargestDouble;
    double gmax = 0.0;
    for (const std::uint32_t index : corners) {
        if (index == CornerCache::npos) continue;
        const double distance = std::fabs(cache.value(index) - octree.iso_value);
        if (distance < dmin) dmin = distance;
        if (cache.has_gradient(index)) {
            const Vector3& g = cache.gradient(index);
            const double length = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
            if (length > gmax) gmax = length;
        }
    }
    // The field could reach the iso level inside the cell although no
    // corner changes sign.
    const double edge = cell_edge(octree.cube_size, cell.depth);
    return edge * 1.7320508075688772 * (gmax * 1.5) > dmin;
}

bool uniform_leaf_needs_refinement(const Octree& octree, const CornerCache& cache, const CellCoord& cell) {
    std::array<std::uint32_t, 8> corners;
    for (int i = 0; i < 8; ++i) corners[i] = cache.find(corner_key(cell, i, octree.max_depth));
    return uniform_leaf_needs_refinement(octree, cache, cell, corners);
}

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
                          " points (about " + format_gigabytes(needed) + " of working memory at " +
                          std::to_string(static_cast<int>(kInitialGridBytesPerPoint)) +
                          " bytes per point), more than the " + format_gigabytes(memory_bytes) +
                          " of physical memory");
    }
}

BuildResult build_octree(Evaluator& evaluator, const BoundingBox& box, std::uint8_t min_depth,
                         std::uint8_t max_depth, double iso_value, double angle_threshold_deg, bool balance) {
    check_build_arguments(box, min_depth, max_depth, physical_memory_bytes());

    BuildResult result;
    Octree& octree = result.octree;
    const Cube cube = cube_of(box);
    octree.cube_origin = cube.origin;
    octree.cube_size = cube.size;
    octree.iso_value = iso_value;
    octree.min_depth = min_depth;
    octree.max_depth = max_depth;

    Builder builder{evaluator, octree, {}, 0.0, 0, {}, {}, {}, {}};
    builder.cos_threshold = cos_threshold_of(angle_threshold_deg);

    // Initial grid at min_depth, x fastest, then y, then z.
    const std::uint32_t n = std::uint32_t{1} << min_depth;
    const unsigned s = static_cast<unsigned>(max_depth - min_depth);
    const std::size_t side = static_cast<std::size_t>(n) + 1;

    {
        PendingCorners grid;
        grid.samples.reserve(side * side * side);
        grid.points.reserve(side * side * side);
        for (std::uint32_t z = 0; z <= n; ++z) {
            for (std::uint32_t y = 0; y <= n; ++y) {
                for (std::uint32_t x = 0; x <= n; ++x) grid.add(octree, builder.cache, CornerKey{x << s, y << s, z << s});
            }
        }
        evaluate_pending_corners(evaluator, octree, builder.cache, grid, builder.evaluations);
    }

    octree.root = builder.build_uniform_subtree(CellCoord{}, min_depth);

    {
        std::vector<Builder::SplitCell> cells;
        std::vector<Builder::SplitCell> next;
        std::vector<Builder::CornerIndices> corners;
        std::vector<Builder::CornerIndices> next_corners;
        builder.collect_refinement_cells(octree.root, CellCoord{}, NodeSlot{}, min_depth, cells, corners);
        for (std::uint8_t level = min_depth; level < max_depth && !cells.empty(); ++level) {
            const auto first_block = static_cast<std::uint32_t>(octree.blocks.size());
            builder.split_cells(cells, &corners);
            if (level + 1 == max_depth) break;
            next.clear();
            next_corners.clear();
            builder.select_children(cells, first_block, next, next_corners);
            cells.swap(next);
            corners.swap(next_corners);
        }
    }

    if (max_depth > min_depth) {
        // Only the refinement tests read gradients.
        builder.cache.stop_keeping_gradients();
        if (balance) {
            builder.evaluations += balance_octree(evaluator, octree, builder.cache);
        } else {
            builder.refine_surface_band();
        }
    }
    result.evaluations = builder.evaluations;
    return result;
}

}  // namespace voxtrel
