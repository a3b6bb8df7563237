#include "octree/balance.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "support/errors.hpp"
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
    std::vector<CellCoord> cells;
    void mark(const CellCoord& cell) { cells.push_back(cell); }
};
constexpr std::size_t kExamineRun = 4096;

inline std::uint32_t& axis_of(CellCoord& cell, int axis) {
    return axis == 0 ? cell.x : (axis == 1 ? cell.y : cell.z);
}

// The leaf covering a cell that lies inside a leaf found `levels` levels down.
inline CellCoord covering_leaf(const CellCoord& cell, std::uint8_t levels) {
    const unsigned shift = static_cast<unsigned>(cell.depth - levels);
    return {cell.x >> shift, cell.y >> shift, cell.z >> shift, levels};
}

inline bool is_uniform_leaf(const OctreeNode& node) {
    return node.kind == NodeKind::Empty || node.kind == NodeKind::Full;
}

// The face neighbour of a cell in direction dir (-x, +x, -y, +y, -z, +z) at
// the cell's own depth; false when it would leave the cube.
inline bool face_neighbour(const CellCoord& cell, int dir, CellCoord& neighbour) {
    const std::uint32_t last = static_cast<std::uint32_t>((std::uint64_t{1} << cell.depth) - 1);
    neighbour = cell;
    std::uint32_t& coord = axis_of(neighbour, dir >> 1);
    if (dir & 1) {
        if (coord == last) return false;
        ++coord;
    } else {
        if (coord == 0) return false;
        --coord;
    }
    return true;
}

// The nodes on the way from the root down to a leaf, indexed by depth.
using NodePath = std::array<OctreeNode, 33>;

// Refills path[from + 1 .. depth] for the cell, keeping path[0 .. from],
// which must already hold the cell's ancestors down to depth from.
inline void descend_path_from(const Octree& octree, const CellCoord& cell, int from, NodePath& path) {
    if (from == 0) path[0] = octree.root;
    for (int level = from + 1; level <= cell.depth; ++level) {
        const int b = cell.depth - level;
        const int child = static_cast<int>(((cell.x >> b) & 1u) | (((cell.y >> b) & 1u) << 1) |
                                           (((cell.z >> b) & 1u) << 2));
        path[level] = octree.blocks[path[level - 1].index][child];
    }
}

// The depth of the deepest common ancestor of two cells.
inline int shared_levels(const CellCoord& a, const CellCoord& b) {
    const int depth = std::min(a.depth, b.depth);
    const unsigned sa = static_cast<unsigned>(a.depth - depth);
    const unsigned sb = static_cast<unsigned>(b.depth - depth);
    const std::uint32_t diff = ((a.x >> sa) ^ (b.x >> sb)) | ((a.y >> sa) ^ (b.y >> sb)) | ((a.z >> sa) ^ (b.z >> sb));
    return depth - static_cast<int>(std::bit_width(diff));
}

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

// find_node for a face neighbour of a leaf whose path is known: both cells
// share their ancestors down to the depth where the moved coordinate first
// differs, so the descent starts there rather than at the root.
inline FoundNode find_neighbour(const Octree& octree, const NodePath& path, const CellCoord& neighbour,
                                std::uint32_t moved_from, std::uint32_t moved_to) {
    const int t = neighbour.depth;
    int level = t - static_cast<int>(std::bit_width(moved_from ^ moved_to));
    FoundNode found;
    found.node = path[static_cast<std::size_t>(level)];
    found.levels = static_cast<std::uint8_t>(level);
    for (int b = t - level - 1; b >= 0; --b) {
        if (found.node.kind != NodeKind::Interior) break;
        const int child = static_cast<int>(((neighbour.x >> b) & 1u) | (((neighbour.y >> b) & 1u) << 1) |
                                           (((neighbour.z >> b) & 1u) << 2));
        found.node = octree.blocks[found.node.index][child];
        ++found.levels;
    }
    return found;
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
        const int axis = dir >> 1;
        const std::uint32_t from = axis == 0 ? cell.x : (axis == 1 ? cell.y : cell.z);
        const std::uint32_t to = axis == 0 ? neighbour.x : (axis == 1 ? neighbour.y : neighbour.z);
        const FoundNode found = find_neighbour(octree, path, neighbour, from, to);
        if (found.levels < t) {
            if (found.levels + 1 < t || (surface && is_uniform_leaf(found.node))) {
                marked.mark(covering_leaf(neighbour, found.levels));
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
void examine_all_leaves(const Octree& octree, const OctreeNode& node, const CellCoord& cell, NodePath& path,
                        MarkedCells& marked) {
    path[cell.depth] = node;
    if (node.kind != NodeKind::Interior) {
        examine_leaf(octree, cell, path, marked);
        return;
    }
    const ChildBlock& block = octree.blocks[node.index];
    for (int i = 0; i < 8; ++i) examine_all_leaves(octree, block[i], child_cell(cell, i), path, marked);
}

// Appends the leaves of depth min_depth or deeper below a node that touch
// its face on the given side of the axis (side 0: the low face).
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
            const unsigned shift = static_cast<unsigned>(d - t);
            const CellCoord ancestor{cell.x >> shift, cell.y >> shift, cell.z >> shift, t};
            if (!face_neighbour(ancestor, dir, neighbour)) continue;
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
    for_each_leaf(octree, [&](const CellCoord& cell, const OctreeNode& node) {
        if (node.kind == NodeKind::Surface) surface.push_back({cell, octree.surface_leaves[node.index].sign_mask});
    });

    // Runs of leaves in parallel, each listing (cell, target) marks in
    // order; marked in leaf order afterwards.
    const std::size_t runs = (surface.size() + kExamineRun - 1) / kExamineRun;
    std::vector<std::vector<std::pair<CellCoord, std::uint8_t>>> run_marks(runs);
    parallel_for_index(runs, [&](std::size_t r) {
        auto& out = run_marks[r];
        NodeFinder finder(octree);
        const std::size_t end = std::min(surface.size(), (r + 1) * kExamineRun);
        for (std::size_t s = r * kExamineRun; s < end; ++s) {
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
                    CellCoord base = leaf;
                    const std::uint64_t p = std::uint64_t{axis_of(base, o1)} + static_cast<std::uint64_t>(k & 1);
                    const std::uint64_t q = std::uint64_t{axis_of(base, o2)} + static_cast<std::uint64_t>(k >> 1);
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
                        out.push_back({covering_leaf(neighbour, found.levels), t});
                    }
                }
            }
        }
    });
    MarkedCells marked;
    for (const auto& run : run_marks) {
        for (const auto& [cell, target] : run) marked.mark(cell, target);
    }
    return marked;
}

}  // namespace

void evaluate_into_cache(Evaluator& evaluator, CornerCache& cache, const std::vector<Vector3>& points,
                         std::uint32_t first, double fd_step, std::uint64_t& counter) {
    const std::size_t n = points.size();
    if (n == 0) return;
    PointBatch batch = evaluator.new_point_batch(n);
    parallel_for_index(n, [&](std::size_t k) { batch.set(k, points[k]); });
    bool has_gradients = false;
    {
        // The results are read before the field is called again.
        const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        counter += n;
        has_gradients = samples.has_gradients();
        if (has_gradients) {
            parallel_for_index(n, [&](std::size_t k) {
                cache.set(first + static_cast<std::uint32_t>(k), CornerSample{samples.value(k), samples.gradient(k), true});
            });
        } else {
            parallel_for_index(n, [&](std::size_t k) { cache.set_value(first + static_cast<std::uint32_t>(k), samples.value(k)); });
        }
    }
    if (has_gradients) return;
    const std::vector<Vector3> gradients = estimate_gradients(evaluator, std::span<const Vector3>(points), fd_step);
    counter += 6 * n;
    parallel_for_index(n, [&](std::size_t k) { cache.set_gradient(first + static_cast<std::uint32_t>(k), gradients[k]); });
}

void evaluate_pending_corners(Evaluator& evaluator, const Octree& octree, CornerCache& cache,
                              const PendingCorners& pending, std::uint64_t& counter) {
    if (pending.samples.empty()) return;
    // Claims take the next free indices, one after another.
    evaluate_into_cache(evaluator, cache, pending.points, pending.samples.front(), 0.01 * lattice_step(octree),
                        counter);
}

bool subtree_has_surface(const Octree& octree, const OctreeNode& node) {
    if (node.kind == NodeKind::Surface) return true;
    if (node.kind != NodeKind::Interior) return false;
    for (const OctreeNode& child : octree.blocks[node.index]) {
        if (subtree_has_surface(octree, child)) return true;
    }
    return false;
}

void split_leaf(Octree& octree, const CornerCache& cache, const CellCoord& cell) {
    const std::size_t surface_before = octree.surface_leaves.size();
    const ChildBlock children =
        make_children(octree, cache, cell, "corner not in cache during balance subdivision");
    const FoundNode found = find_node(octree, cell);
    if (found.node.kind == NodeKind::Interior) {
        // Already split: drop the children and the Surface data they added.
        octree.surface_leaves.resize(surface_before);
        return;
    }
    const auto index = static_cast<std::uint32_t>(octree.blocks.size());
    octree.blocks.push_back(children);
    node_at(octree, found.slot) = {NodeKind::Interior, index};
}

std::vector<CellCoord> collect_surface_leaves(const Octree& octree) {
    std::vector<CellCoord> cells;
    for_each_leaf(octree, [&](const CellCoord& cell, const OctreeNode& node) {
        if (node.kind == NodeKind::Surface) cells.push_back(cell);
    });
    return cells;
}

void gather_refine_corners(const Octree& octree, CornerCache& cache, const CellCoord& cell,
                           std::uint8_t target_depth, PendingCorners& pending) {
    if (cell.depth >= target_depth || cell.depth >= octree.max_depth) return;
    const std::uint32_t h = std::uint32_t{1} << (octree.max_depth - cell.depth - 1);
    const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 8; ++i) pending.add(octree, cache, split_point_key(k0, h, child_corner_point(c, i)));
        if (cell.depth + 1 < target_depth) {
            gather_refine_corners(octree, cache, child_cell(cell, c), target_depth, pending);
        }
    }
}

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

std::uint64_t balance_faces(Evaluator& evaluator, Octree& octree, CornerCache& cache) {
    std::uint64_t evaluations = 0;
    // The first pass examines every leaf. A later pass examines only the
    // leaves next to or inside the cells split by the pass before, in
    // depth-first order: any other leaf sees exactly the neighbourhood it saw
    // in that pass, where it marked nothing (a leaf that marked something
    // was split or had a neighbour split), so it would mark nothing again.
    // The marked list is thus the one a pass over every leaf would build.
    MarkedCells marked;
    NodePath path;
    examine_all_leaves(octree, octree.root, CellCoord{}, path, marked);
    std::vector<CellCoord> candidates;
    std::vector<RankedCell> ranked;
    std::vector<RunMarks> run_marks;
    std::vector<std::uint8_t> was_surface;
    while (!marked.cells.empty()) {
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

        // Fixed runs of candidates are examined in parallel, each listing
        // its marks in order; the lists are then marked in candidate order,
        // which is the order a single walk would mark in.
        const std::size_t runs = (candidates.size() + kExamineRun - 1) / kExamineRun;
        if (run_marks.size() < runs) run_marks.resize(runs);
        parallel_for_index(runs, [&](std::size_t r) {
            RunMarks& out = run_marks[r];
            out.cells.clear();
            NodePath run_path;
            // Candidates in depth-first order share most of their path with
            // the one before: the walk down restarts where the two part.
            const std::size_t end = std::min(candidates.size(), (r + 1) * kExamineRun);
            for (std::size_t i = r * kExamineRun; i < end; ++i) {
                descend_path_from(octree, candidates[i], i == r * kExamineRun ? 0 : shared_levels(candidates[i], candidates[i - 1]),
                                  run_path);
                examine_leaf(octree, candidates[i], run_path, out);
            }
        });
        marked = MarkedCells{};
        for (std::size_t r = 0; r < runs; ++r) {
            for (const CellCoord& cell : run_marks[r].cells) marked.mark(cell);
        }
    }
    return evaluations;
}

std::uint64_t refine_crossing_edges(Evaluator& evaluator, Octree& octree, CornerCache& cache) {
    std::uint64_t evaluations = 0;
    for (;;) {
        const MarkedCells marked = mark_crossing_edges(octree);
        if (marked.cells.empty()) return evaluations;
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
