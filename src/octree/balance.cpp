#include "octree/balance.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "octree/lattice.hpp"
#include "octree/navigation.hpp"
#include "octree/sampling.hpp"
#include "octree/split.hpp"
#include "support/memory.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// Cells to subdivide in one pass, in order of first marking.
struct MarkedCells {
    std::vector<CellCoord> cells;
    std::vector<std::uint8_t> targets;  // crossing-edge refinement only
    CellSet seen;

    bool mark(const CellCoord& cell, std::uint8_t target = 0) {
        if (!seen.insert(cell).second) return false;
        cells.push_back(cell);
        targets.push_back(target);
        return true;
    }
};

// A Surface leaf and the signs of its corners (bit i: corner i inside).
struct SurfaceCorners {
    CellCoord cell;
    std::uint8_t sign_mask;
};

// The marks of one run of leaves examined on its own, in order, repeats
// included.
struct RunMarks {
    std::vector<CellCoord>& cells;
    void mark(const CellCoord& cell) { cells.push_back(cell); }
};

// A cell with its depth-first rank, for sorting.
struct RankedCell {
    unsigned __int128 rank;
    CellCoord cell;
};

// Sorts cells into depth-first order (children 0..7 in turn) through their
// ranks: by lowest lattice corner as interleaved z, y, x bits, most
// significant level first, then shallower first.
void sort_depth_first(std::vector<CellCoord>& cells, std::uint8_t max_depth, std::vector<RankedCell>& ranked) {
    ranked.resize(cells.size());
    parallel_for_index(cells.size(), [&](std::size_t i) { ranked[i] = {depth_first_rank(cells[i], max_depth), cells[i]}; });
    std::sort(ranked.begin(), ranked.end(), [](const RankedCell& a, const RankedCell& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.cell.depth < b.cell.depth;
    });
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = ranked[i].cell;
}

// The face-balancing rules for one leaf, given its path: marks coarse
// neighbours more than one level coarser, uniform neighbours coarser than a
// Surface leaf, and the leaf itself when it is a Surface leaf whose
// same-depth neighbour is subdivided with surface below it.
template <class Marked>
void examine_leaf(const Octree& octree, const CellCoord& cell, const NodePath& path, Marked& marked) {
    const std::uint8_t t = cell.depth;
    if (t == 0) return;
    const bool surface = path[t].kind == NodeKind::Surface;
    for (int dir = 0; dir < 6; ++dir) {
        CellCoord neighbour;
        if (!face_neighbour(cell, dir, neighbour)) continue;
        // The two cells share their ancestors down to where they part.
        const FoundNode found = find_node_from(octree, path, shared_depth_across_face(cell, neighbour, dir >> 1), neighbour);
        if (found.levels < t) {
            if (found.levels + 1 < t || (surface && is_uniform_leaf(found.node))) {
                marked.mark(ancestor_at(neighbour, found.levels));
            }
        } else if (found.node.kind == NodeKind::Interior) {
            if (surface && t < octree.max_depth && subtree_has_surface(octree, found.node)) {
                marked.mark(cell);
            }
        }
    }
}

// Runs examine_leaf over every leaf in depth-first order, children 0..7 in
// turn, keeping the path of the walk.
void examine_all_leaves(const Octree& octree, MarkedCells& marked) {
    NodePath path;
    walk_tree(octree, [&](const CellCoord& cell, const OctreeNode& node, NodeSlot) {
        path[cell.depth] = node;
        if (node.kind != NodeKind::Interior) examine_leaf(octree, cell, path, marked);
        return kAllChildren;
    });
}

// Appends the leaves of depth min_depth or deeper below a node that touch
// its face on the given side of the axis (side 0: the low face). A descent
// into half of each block, not a walk of the subtree: it is on the hot path
// of every balancing pass.
void collect_face_leaves(const Octree& octree, const OctreeNode& node, const CellCoord& cell, int axis, int side,
                         std::uint8_t min_depth, std::vector<CellCoord>& out) {
    if (node.kind != NodeKind::Interior) {
        if (cell.depth >= min_depth) out.push_back(cell);
        return;
    }
    const ChildBlock& block = octree.blocks[node.index];
    for (int i = 0; i < 8; ++i) {
        if (((i >> axis) & 1) == side) {
            collect_face_leaves(octree, block[i], child_cell(cell, i), axis, side, min_depth, out);
        }
    }
}

// The leaves whose face-balancing outcome may differ from the previous pass
// because the leaf at `cell` (depth d) was split:
// - its eight children, which are new;
// - leaves of depth d + 2 or deeper outside it that touch its faces: their
//   neighbour now lies in a child of depth d + 1 instead of in the cell
//   (leaves of depth d + 1 there now face a same-depth leaf: no mark);
// - when the children hold a Surface leaf, the Surface leaves of some depth
//   t whose same-depth face neighbour contains the cell: that neighbour has
//   become subdivided with surface below (t = d), or may just have gained
//   surface below it (t < d, only when the cell was not a Surface leaf
//   already). Other leaves facing those neighbours mark nothing either way.
void collect_affected_leaves(const Octree& octree, const CellCoord& cell, bool was_surface,
                             std::vector<CellCoord>& out) {
    const OctreeNode split = find_node(octree, cell).node;
    bool children_surface = false;
    for (const OctreeNode& child : octree.blocks[split.index]) children_surface |= child.kind == NodeKind::Surface;
    for (int i = 0; i < 8; ++i) out.push_back(child_cell(cell, i));
    const std::uint8_t d = cell.depth;
    for (int dir = 0; dir < 6; ++dir) {
        CellCoord neighbour;
        if (face_neighbour(cell, dir, neighbour)) {
            const FoundNode found = find_node(octree, neighbour);
            if (found.levels == d && found.node.kind == NodeKind::Interior) {
                // The neighbour's face towards the split cell is its low face
                // when it lies on the + side.
                collect_face_leaves(octree, found.node, neighbour, dir >> 1, (dir & 1) ? 0 : 1,
                                    static_cast<std::uint8_t>(d + 2), out);
            } else if (found.levels == d && found.node.kind == NodeKind::Surface && children_surface) {
                out.push_back(neighbour);
            }
        }
        if (!children_surface || was_surface) continue;
        for (std::uint8_t t = 1; t < d; ++t) {
            if (!face_neighbour(ancestor_at(cell, t), dir, neighbour)) continue;
            const FoundNode found = find_node(octree, neighbour);
            if (found.levels == t && found.node.kind == NodeKind::Surface) out.push_back(neighbour);
        }
    }
}

// One crossing-edge pass: for every sign-changing edge of a Surface leaf,
// marks the coarser leaves that cover one of the other same-depth cells
// around that edge, with the Surface leaf's depth as target.
MarkedCells mark_crossing_edges(const Octree& octree) {
    // Every Surface leaf with its corner signs, depth first. The leaf was
    // made from its corners' cached samples, so its sign mask is what the
    // cache says of them.
    std::vector<SurfaceCorners> surface;
    for_each_leaf(octree, [&](const CellCoord& cell, const OctreeNode& node, NodeSlot) {
        if (node.kind == NodeKind::Surface) surface.push_back({cell, octree.surface_leaves[node.index].sign_mask});
    });

    // Runs of leaves in parallel, each with its own finder, listing
    // (cell, target) marks; marked in leaf order afterwards.
    OrderedRuns<std::pair<CellCoord, std::uint8_t>> runs;
    runs.run(surface.size(), [&](std::size_t begin, std::size_t end, auto& out) {
        NodeFinder finder(octree);
        for (std::size_t s = begin; s < end; ++s) {
            const CellCoord& leaf = surface[s].cell;
            const std::uint8_t t = leaf.depth;
            bool inside[8];
            for (int i = 0; i < 8; ++i) inside[i] = (surface[s].sign_mask >> i) & 1u;
            const std::uint64_t cells_per_axis = std::uint64_t{1} << t;
            for (int a = 0; a < 3; ++a) {
                const int o1 = OtherAxes[a][0];
                const int o2 = OtherAxes[a][1];
                for (int k = 0; k < 4; ++k) {
                    const auto& edge = EdgeTable[4 * a + k];
                    if (inside[edge[0]] == inside[edge[1]]) continue;
                    const std::uint64_t p = std::uint64_t{axis_of(leaf, o1)} + static_cast<std::uint64_t>(k & 1);
                    const std::uint64_t q = std::uint64_t{axis_of(leaf, o2)} + static_cast<std::uint64_t>(k >> 1);
                    for (int ef = 0; ef < 4; ++ef) {
                        const std::uint64_t e = static_cast<std::uint64_t>(ef >> 1);
                        const std::uint64_t f = static_cast<std::uint64_t>(ef & 1);
                        if (p < e || p - e >= cells_per_axis || q < f || q - f >= cells_per_axis) continue;
                        CellCoord neighbour = leaf;
                        axis_of(neighbour, o1) = static_cast<std::uint32_t>(p - e);
                        axis_of(neighbour, o2) = static_cast<std::uint32_t>(q - f);
                        if (neighbour == leaf) continue;
                        // A node of depth t there (a Surface leaf among
                        // others) needs nothing.
                        const FoundNode found = finder.find(neighbour);
                        if (found.levels == t) continue;
                        out.push_back({ancestor_at(neighbour, found.levels), t});
                    }
                }
            }
        }
    });
    MarkedCells marked;
    runs.for_each([&](const std::pair<CellCoord, std::uint8_t>& m) { marked.mark(m.first, m.second); });
    return marked;
}

// Collects the corners of the uniform subdivision of a leaf cell down to
// target_depth (never past max_depth), child by child.
void gather_refine_corners(const Octree& octree, CornerCache& cache, const CellCoord& cell,
                           std::uint8_t target_depth, PendingCorners& pending) {
    if (cell.depth >= target_depth || cell.depth >= octree.max_depth) return;
    const std::uint32_t h = half_edge(cell, octree.max_depth);
    const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 8; ++i) pending.add(octree, cache, split_point_key(k0, h, child_corner_point(c, i)));
        if (cell.depth + 1 < target_depth) {
            gather_refine_corners(octree, cache, child_cell(cell, c), target_depth, pending);
        }
    }
}

// Subdivides a leaf cell uniformly down to target_depth (never past
// max_depth); blocks are appended in pre-order.
void refine_to_depth(Octree& octree, const CornerCache& cache, const CellCoord& cell, std::uint8_t target_depth) {
    if (cell.depth >= target_depth || cell.depth >= octree.max_depth) return;
    split_leaf(octree, cache, cell);
    if (cell.depth + 1 >= target_depth) return;
    for (int c = 0; c < 8; ++c) {
        const CellCoord child = child_cell(cell, c);
        const FoundNode found = find_node(octree, child);
        if (found.levels == child.depth && found.node.kind != NodeKind::Interior) {
            refine_to_depth(octree, cache, child, target_depth);
        }
    }
}

}  // namespace

std::uint64_t balance_faces(Evaluator& evaluator, Octree& octree, CornerCache& cache) {
    std::uint64_t evaluations = 0;
    // The first pass examines every leaf. A later pass examines only the
    // leaves next to or inside the cells split by the pass before, in
    // depth-first order: any other leaf sees exactly the neighbourhood it saw
    // in that pass, where it marked nothing (a leaf that marked something
    // was split or had a neighbour split), so it would mark nothing again.
    // The marked list is thus the one a pass over every leaf would build.
    MarkedCells marked;
    examine_all_leaves(octree, marked);
    std::vector<CellCoord> candidates;
    std::vector<RankedCell> ranked;
    OrderedRuns<CellCoord> runs;
    std::vector<std::uint8_t> was_surface;
    while (!marked.cells.empty()) {
        require_memory("balancing: splitting " + grouped(marked.cells.size()) + " cells",
                       static_cast<double>(marked.cells.size()) * kSplitBytesPerCell);
        PendingCorners pending;
        for (const CellCoord& cell : marked.cells) pending.add_split_corners(octree, cache, cell);
        evaluate_pending_corners(evaluator, octree, cache, pending, evaluations);
        was_surface.clear();
        for (const CellCoord& cell : marked.cells) {
            was_surface.push_back(find_node(octree, cell).node.kind == NodeKind::Surface);
        }
        for (const CellCoord& cell : marked.cells) split_leaf(octree, cache, cell);

        candidates.clear();
        for (std::size_t m = 0; m < marked.cells.size(); ++m) {
            collect_affected_leaves(octree, marked.cells[m], was_surface[m] != 0, candidates);
        }
        sort_depth_first(candidates, octree.max_depth, ranked);
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

        // Runs of candidates are examined in parallel; their marks are then
        // made in candidate order, which is the order a single walk would
        // mark in.
        runs.run(candidates.size(), [&](std::size_t begin, std::size_t end, std::vector<CellCoord>& out) {
            RunMarks run_marks{out};
            NodePath run_path;
            // Candidates in depth-first order share most of their path with
            // the one before: the walk down restarts where the two part.
            for (std::size_t i = begin; i < end; ++i) {
                descend_path_from(octree, candidates[i], i == begin ? 0 : shared_depth(candidates[i], candidates[i - 1]),
                                  run_path);
                examine_leaf(octree, candidates[i], run_path, run_marks);
            }
        });
        marked = MarkedCells{};
        runs.for_each([&](const CellCoord& cell) { marked.mark(cell); });
    }
    return evaluations;
}

std::uint64_t refine_crossing_edges(Evaluator& evaluator, Octree& octree, CornerCache& cache) {
    std::uint64_t evaluations = 0;
    for (;;) {
        const MarkedCells marked = mark_crossing_edges(octree);
        if (marked.cells.empty()) return evaluations;
        require_memory("balancing: refining " + grouped(marked.cells.size()) + " cells around sign changes",
                       static_cast<double>(marked.cells.size()) * kSplitBytesPerCell);
        PendingCorners pending;
        for (std::size_t m = 0; m < marked.cells.size(); ++m) {
            gather_refine_corners(octree, cache, marked.cells[m], marked.targets[m], pending);
        }
        evaluate_pending_corners(evaluator, octree, cache, pending, evaluations);
        for (std::size_t m = 0; m < marked.cells.size(); ++m) {
            refine_to_depth(octree, cache, marked.cells[m], marked.targets[m]);
        }
    }
}

std::uint64_t balance_octree(Evaluator& evaluator, Octree& octree, CornerCache& cache) {
    const std::uint64_t face_evaluations = balance_faces(evaluator, octree, cache);
    const std::uint64_t edge_evaluations = refine_crossing_edges(evaluator, octree, cache);
    return face_evaluations + edge_evaluations;
}

}  // namespace voxtrel
