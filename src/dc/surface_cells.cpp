#include "dc/surface_cells.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/errors.hpp"
#include "support/memory.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

ExtractionParams extraction_params(const Octree& octree, double angle_threshold_deg) {
    ExtractionParams p;
    p.lattice_step = cell_edge(octree.cube_size, octree.max_depth);
    p.fd_step = 0.01 * p.lattice_step;
    p.cos_threshold = cos_threshold_of(angle_threshold_deg);
    return p;
}

CellFrames::CellFrames(const Vector3& cube_origin, double cube_size, std::uint8_t max_depth)
    : origin_(cube_origin), max_depth_(max_depth) {
    edges_[0] = cube_size;
    for (int d = 1; d < kLevels; ++d) edges_[d] = edges_[d - 1] * 0.5;
    if (max_depth >= kLevels || !std::isnormal(edges_[max_depth]) || !(cube_size > 0.0)) return;
    // cube_size = m * 2^e with m odd: every edge of the walk, and so every
    // partial sum, is a whole multiple of u = 2^(e - max_depth) when the
    // cube's corner is. Below 2^53 such units no sum rounds, and the walk's
    // corner is the exact one, which the multiply and add form as well.
    int exponent = 0;
    const double fraction = std::frexp(cube_size, &exponent);
    std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    const int zeros = std::countr_zero(m);
    m >>= zeros;
    exponent += zeros;
    if (max_depth >= 53 || m > (std::uint64_t{1} << (53 - max_depth))) return;
    const double unit = std::ldexp(1.0, exponent - max_depth);
    if (unit == 0.0) return;
    const double room = std::ldexp(1.0, 53) - static_cast<double>(m << max_depth);
    for (const double o : {cube_origin.x, cube_origin.y, cube_origin.z}) {
        const double k = o / unit;  // exact: unit is a power of two
        if (!std::isfinite(k) || k != std::trunc(k) || std::fabs(k) > room) return;
    }
    exact_sums_ = true;
}

CellFrame CellFrames::replayed(const CellCoord& address) const {
    if (address.depth >= kLevels) throw InternalFailure("cell deeper than 31 levels");
    CellFrame f{origin_, edges_[0]};
    for (int level = 1; level <= address.depth; ++level) {
        const int shift = address.depth - level;
        f.edge = f.edge * 0.5;
        f.origin = Vector3{f.origin.x + (((address.x >> shift) & 1u) ? f.edge : 0.0),
                           f.origin.y + (((address.y >> shift) & 1u) ? f.edge : 0.0),
                           f.origin.z + (((address.z >> shift) & 1u) ? f.edge : 0.0)};
    }
    return f;
}

namespace {

struct PendingNode {
    OctreeNode node;
    CellCoord address;
};

// Counts a node met by the walk (the root, then every child of a block).
void count_node(OctreeStats* stats, const OctreeNode& node, std::uint8_t depth) {
    if (stats == nullptr) return;
    switch (node.kind) {
        case NodeKind::Empty: ++stats->empty_leaves; break;
        case NodeKind::Full: ++stats->full_leaves; break;
        case NodeKind::Interior: ++stats->interior_nodes; break;
        case NodeKind::Surface:
            ++stats->surface_leaves;
            if (depth > stats->max_surface_depth) stats->max_surface_depth = depth;
            break;
    }
}

// Depth first from `start`, children 0..7: surface leaves at min_depth or
// deeper go to `cells`. With `frontier_depth` given, interior nodes of that
// depth are not entered but listed in `frontier` in their place, the
// surface leaves above it too. The stack is the caller's, to reuse.
void walk(const Octree& octree, const PendingNode& start, OctreeStats* stats, std::vector<PendingNode>& stack,
          std::vector<SurfaceCell>& cells, int frontier_depth = -1, std::vector<PendingNode>* frontier = nullptr) {
    stack.clear();
    stack.push_back(start);
    while (!stack.empty()) {
        const PendingNode n = stack.back();
        stack.pop_back();
        if (frontier != nullptr && n.node.kind != NodeKind::Empty && n.node.kind != NodeKind::Full &&
            (n.node.kind == NodeKind::Surface || n.address.depth == frontier_depth)) {
            frontier->push_back(n);
            continue;
        }
        if (n.node.kind == NodeKind::Surface) {
            if (n.address.depth < octree.min_depth) continue;
            if (n.node.index >= octree.surface_leaves.size()) {
                throw InternalFailure("surface leaf index out of range");
            }
            const SurfaceLeaf& leaf = octree.surface_leaves[n.node.index];
            cells.push_back({leaf.corner_values, n.address, leaf.sign_mask, n.node.index});
        } else if (n.node.kind == NodeKind::Interior) {
            if (n.node.index >= octree.blocks.size()) {
                throw InternalFailure("child block index out of range");
            }
            if (n.address.depth >= 31) throw InternalFailure("octree deeper than 31 levels");
            const ChildBlock& block = octree.blocks[n.node.index];
            // Explicit stack: children are pushed 7..0 so that they pop 0..7.
            for (int i = 7; i >= 0; --i) {
                // Empty and Full leaves add nothing: they are not even pushed.
                const NodeKind kind = block[i].kind;
                count_node(stats, block[i], static_cast<std::uint8_t>(n.address.depth + 1));
                if (kind != NodeKind::Surface && kind != NodeKind::Interior) continue;
                PendingNode child;
                child.node = block[i];
                child.address = CellCoord{2 * n.address.x + corner_dx(i), 2 * n.address.y + corner_dy(i),
                                          2 * n.address.z + corner_dz(i),
                                          static_cast<std::uint8_t>(n.address.depth + 1)};
                stack.push_back(child);
            }
        }
    }
}

void add_stats(OctreeStats& to, const OctreeStats& from) {
    to.empty_leaves += from.empty_leaves;
    to.full_leaves += from.full_leaves;
    to.interior_nodes += from.interior_nodes;
    to.surface_leaves += from.surface_leaves;
    to.max_surface_depth = std::max(to.max_surface_depth, from.max_surface_depth);
}

}  // namespace

std::vector<SurfaceCell> collect_surface_cells(const Octree& octree, OctreeStats* stats) {
    count_node(stats, octree.root, 0);
    std::vector<SurfaceCell> cells;
    // Surface cells are surface leaves: one reservation (address space only
    // until written) saves the copies of a growing list.
    cells.reserve(octree.surface_leaves.size());
    advise_huge_pages(cells.data(), cells.capacity() * sizeof(SurfaceCell));
    const PendingNode root{octree.root, CellCoord{0, 0, 0, 0}};
    std::vector<PendingNode> stack;
    // The walk above a fixed depth lists the subtrees below it in order;
    // the workers walk those a wave at a time, each into a list of its own,
    // and the lists are appended in order. The cells and counts are those
    // of one walk from the root, whatever the threads. Subtrees of at most
    // six levels keep a wave's lists small beside the whole.
    const int frontier_depth = std::max(4, static_cast<int>(octree.max_depth) - 6);
    std::vector<PendingNode> frontier;
    walk(octree, root, stats, stack, cells, frontier_depth, &frontier);
    constexpr std::size_t kWave = 64;
    const std::size_t wave_length = std::min(kWave, frontier.size());
    std::vector<std::vector<SurfaceCell>> parts(wave_length);
    std::vector<std::vector<PendingNode>> stacks(wave_length);
    std::vector<OctreeStats> part_stats(wave_length);
    for (std::size_t first = 0; first < frontier.size(); first += kWave) {
        const std::size_t wave = std::min(kWave, frontier.size() - first);
        parallel_for_index(wave, [&](std::size_t k) {
            parts[k].clear();
            part_stats[k] = OctreeStats{};
            walk(octree, frontier[first + k], stats != nullptr ? &part_stats[k] : nullptr, stacks[k], parts[k]);
        });
        for (std::size_t k = 0; k < wave; ++k) {
            cells.insert(cells.end(), parts[k].begin(), parts[k].end());
            if (stats != nullptr) add_stats(*stats, part_stats[k]);
        }
    }
    return cells;
}

CellMap build_cell_map(const std::vector<SurfaceCell>& cells) {
    if (cells.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw ValueError("too many surface cells for one extraction");
    }
    CellMap map;
    map.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        map.insert_or_assign(cells[i].address, static_cast<std::uint32_t>(i));
    }
    return map;
}

SlotAssignment assign_slots(const std::vector<SurfaceCell>& cells) {
    const ComponentTable& table = component_table();
    SlotAssignment out;
    out.components.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) out.components[i] = &table[cells[i].sign_mask];
    number_slots(out, cells.size());
    return out;
}

void number_slots(SlotAssignment& slots, std::size_t cell_count) {
    slots.first_slot.resize(cell_count);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < cell_count; ++i) {
        slots.first_slot[i] = sum;
        sum += slots.vertex_count(i);
    }
    slots.slot_count = sum;
}

}  // namespace voxtrel
