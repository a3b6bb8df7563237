#include "octree/band.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <vector>

#include "octree/navigation.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// A Surface leaf that the band still has to look at, with the face
// directions whose neighbour already exists at max_depth.
struct BandLeaf {
    CellCoord cell;
    NodeSlot slot;
    std::uint8_t finest_faces;
};

// A leaf that the band will split: a Surface leaf above max_depth, or an
// Empty or Full neighbour of a finest Surface leaf.
struct BandCandidate {
    SplitCell split;
    bool surface;
};

// The face directions of a cell that lead to its siblings: a finest leaf's
// siblings are finest leaves too, so those three faces need no probe.
std::uint8_t sibling_faces(const CellCoord& cell) {
    std::uint8_t faces = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const int upper = child_index_at(cell, 0) >> axis & 1;
        faces = static_cast<std::uint8_t>(faces | (1u << (2 * axis + (upper ? 0 : 1))));
    }
    return faces;
}

// What the last probe in each direction found for the parent of the leaf
// probed: the finest leaves of one block probe the same parent neighbour.
struct ParentProbes {
    std::array<CellCoord, 6> parent{};
    std::array<FoundNode, 6> found{};
    std::array<bool, 6> valid{};
};

// Looks at one band leaf: a Surface leaf above max_depth is itself split; a
// finest one probes its faces not yet known finest, records those found
// finest, and lists its coarser Empty or Full neighbours. A finest leaf's
// neighbour across a face that leaves its block is a child of its parent's
// neighbour there: when that one is split, the neighbour is finest; when it
// is a leaf (or lies in one), that leaf is the neighbour's.
void probe_band_leaf(const Octree& octree, BandLeaf& leaf, NodeFinder& finder, ParentProbes& parents,
                     std::vector<BandCandidate>& out, bool economical) {
    const std::uint8_t max_depth = octree.max_depth;
    const CellCoord& cell = leaf.cell;
    // A leaf outside the active box is left as it is, and so is anything
    // there that an active leaf would split: the box's border counts as the
    // cube's does.
    if (!is_active(octree, cell)) {
        leaf.finest_faces = 0x3f;
        return;
    }
    if (cell.depth < max_depth) {
        out.push_back({{cell, leaf.slot}, true});
        return;
    }
    if (economical) {
        // A face whose four corners lie on one side needs no finer neighbour.
        const std::uint8_t mask = octree.surface_leaves[node_at(octree, leaf.slot).index].sign_mask;
        for (int dir = 0; dir < 6; ++dir) {
            const int axis = dir / 2;
            std::uint8_t face = 0;
            for (int i = 0; i < 8; ++i) {
                if (((i >> axis) & 1) == (dir & 1)) face = static_cast<std::uint8_t>(face | (1u << i));
            }
            const std::uint8_t inside = mask & face;
            if (inside == 0 || inside == face) {
                leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | (1u << dir));
            }
        }
    }
    leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | sibling_faces(cell));
    const CellCoord parent = ancestor_at(cell, static_cast<std::uint8_t>(max_depth - 1));
    for (int dir = 0; dir < 6; ++dir) {
        if (leaf.finest_faces & (1u << dir)) continue;
        CellCoord neighbour;
        // The border of the cube counts as finest. Faces towards siblings
        // are known finest already, so this face leaves the block.
        if (!face_neighbour(parent, dir, neighbour)) {
            leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | (1u << dir));
            continue;
        }
        if (!parents.valid[dir] || !(parents.parent[dir] == parent)) {
            parents.parent[dir] = parent;
            parents.found[dir] = finder.find(neighbour);
            parents.valid[dir] = true;
        }
        const FoundNode& found = parents.found[dir];
        if (found.node.kind == NodeKind::Interior) {
            leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | (1u << dir));
            continue;
        }
        CellCoord finest;
        if (octree.active.limited && (!face_neighbour(cell, dir, finest) || !is_active(octree, finest))) {
            leaf.finest_faces = static_cast<std::uint8_t>(leaf.finest_faces | (1u << dir));
            continue;
        }
        if (is_uniform_leaf(found.node)) out.push_back({{ancestor_at(neighbour, found.levels), found.slot}, false});
    }
}

// The Surface children of the cells just split (their blocks start at
// first_block, cell by cell).
void surface_children(const Octree& octree, std::span<const SplitCell> split, std::uint32_t first_block,
                      std::vector<BandLeaf>& fresh) {
    const std::uint8_t max_depth = octree.max_depth;
    for (std::size_t k = 0; k < split.size(); ++k) {
        const auto block = static_cast<std::uint32_t>(first_block + k);
        for (int c = 0; c < 8; ++c) {
            if (octree.blocks[block][c].kind != NodeKind::Surface) continue;
            const CellCoord child = child_cell(split[k].cell, c);
            const std::uint8_t faces = child.depth == max_depth ? sibling_faces(child) : 0;
            fresh.push_back({child, {block, static_cast<std::uint8_t>(c)}, faces});
        }
    }
}

}  // namespace

// Each iteration looks at the Surface leaves in depth-first order, which is
// the order of a walk over all leaves; leaves of any other kind add nothing.
// A finest Surface leaf whose six face neighbours all exist at max_depth
// keeps them (the tree only grows finer), so it leaves the list for good,
// and a direction found finest is not probed again. The Surface children of
// each iteration's splits join the list in rank order.
void refine_surface_band(Evaluator& evaluator, Octree& octree, CornerCache& cache, LeafSplitter& splitter,
                         std::uint64_t& evaluations, bool economical, const LevelSplits* surface_parents) {
    const std::uint8_t max_depth = octree.max_depth;
    std::vector<BandLeaf> band;
    std::vector<BandLeaf> kept;
    std::vector<BandLeaf> fresh;
    std::vector<BandLeaf> merged;
    CellSet seen;
    std::vector<SplitCell> split;
    OrderedRuns<BandCandidate> probes;
    // Probes band leaves in band order: the leaves to split join `split`
    // (Surface leaves as they are; an Empty or Full leaf may be the
    // neighbour of several and is split once), the finest leaves with faces
    // still to probe join `kept`.
    const auto look = [&](std::vector<BandLeaf>& leaves) {
        // Each run of the band probes with its own finder.
        probes.run(leaves.size(), [&](std::size_t begin, std::size_t end, std::vector<BandCandidate>& out) {
            NodeFinder finder(octree);
            ParentProbes parents;
            for (std::size_t i = begin; i < end; ++i) {
                probe_band_leaf(octree, leaves[i], finder, parents, out, economical);
            }
        });
        probes.for_each([&](const BandCandidate& candidate) {
            if (candidate.surface || seen.insert(candidate.split.cell).second) split.push_back(candidate.split);
        });
        for (const BandLeaf& leaf : leaves) {
            if (leaf.cell.depth == max_depth && leaf.finest_faces != 0x3f) kept.push_back(leaf);
        }
    };
    // The first look takes every Surface leaf as the walk meets them, a
    // chunk at a time: the list of them all (millions in a deep tree) is
    // never held at once. Probing only reads the tree.
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    if (surface_parents != nullptr) {
        // The same leaves in the same order: the children of depth-first
        // splits, split by split.
        const std::vector<SplitCell>& parents = surface_parents->cells;
        for (std::size_t begin = 0; begin < parents.size(); begin += kChunk / 8) {
            const std::size_t end = std::min(parents.size(), begin + kChunk / 8);
            surface_children(octree, std::span<const SplitCell>(parents).subspan(begin, end - begin),
                             static_cast<std::uint32_t>(surface_parents->first_block + begin), band);
            look(band);
            band.clear();
        }
    } else {
        for_each_leaf(octree, [&](const CellCoord& cell, const OctreeNode& node, NodeSlot slot) {
            if (node.kind != NodeKind::Surface) return;
            // The root has no siblings, but it is never finest here.
            band.push_back({cell, slot, cell.depth == max_depth ? sibling_faces(cell) : std::uint8_t{0}});
            if (band.size() == kChunk) {
                look(band);
                band.clear();
            }
        });
        look(band);
    }
    for (;;) {
        if (split.empty()) return;
        const auto first_block = static_cast<std::uint32_t>(octree.blocks.size());
        splitter.split(evaluator, octree, cache, split, nullptr, evaluations);

        fresh.clear();
        surface_children(octree, split, first_block, fresh);
        // Ranks are worked out when compared rather than kept: the band of
        // a deep tree holds millions of leaves, and few are ever sorted.
        const auto by_rank = [max_depth](const BandLeaf& a, const BandLeaf& b) {
            return depth_first_less(a.cell, b.cell, max_depth);
        };
        // Splits of Surface leaves alone come in rank order, and so do their
        // children; only neighbours split in between need a sort.
        if (!std::is_sorted(fresh.begin(), fresh.end(), by_rank)) std::sort(fresh.begin(), fresh.end(), by_rank);
        if (kept.empty()) {
            band.swap(fresh);
        } else {
            merged.clear();
            merged.reserve(kept.size() + fresh.size());
            std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), std::back_inserter(merged), by_rank);
            band.swap(merged);
        }
        seen.clear();
        split.clear();
        kept.clear();
        look(band);
    }
}

}  // namespace voxtrel
