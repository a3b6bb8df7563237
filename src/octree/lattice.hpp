#pragma once

// The cube an octree covers and its lattices: cells addressed by depth and
// coordinates, their corners on the finest lattice, the tables of corners,
// edges and children, and the steps between cells (child, face neighbour,
// ancestor, shared ancestor). Pure arithmetic on coordinates: nothing here
// knows of nodes or samples.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "support/flat_hash.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// Depths are 8-bit everywhere (CellCoord::depth, the octree's min and max
// depth); how a depth from Python becomes one is the binding's extract_depth.
// Lattice coordinates are 32-bit: 2^max_depth must fit.
inline constexpr std::uint8_t kMaxDepth = 31;

// A cell corner on the lattice of depth max_depth (0 .. 2^max_depth per axis).
struct CornerKey {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    friend bool operator==(const CornerKey&, const CornerKey&) = default;
};

// A cell: x, y, z in cells of its own depth.
struct CellCoord {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    std::uint8_t depth = 0;
    friend bool operator==(const CellCoord&, const CellCoord&) = default;
};

// Final mixer of splitmix64: spreads lattice coordinates, which are small and
// regular, over the whole word.
inline std::uint64_t mix64(std::uint64_t v) {
    v ^= v >> 30;
    v *= 0xbf58476d1ce4e5b9ULL;
    v ^= v >> 27;
    v *= 0x94d049bb133111ebULL;
    v ^= v >> 31;
    return v;
}

// Hash of three lattice coordinates and a small tag (a depth or a class,
// below 256).
inline std::size_t lattice_hash(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t tag) {
    const std::uint64_t xy = (static_cast<std::uint64_t>(x) << 32) | y;
    const std::uint64_t zt = (static_cast<std::uint64_t>(z) << 8) | tag;
    return static_cast<std::size_t>(mix64(xy ^ mix64(zt + 0x9e3779b97f4a7c15ULL)));
}

struct CellCoordHash {
    // Mixed well enough that the hash maps use it as it is.
    using is_avalanching = std::true_type;
    std::size_t operator()(const CellCoord& c) const noexcept { return lattice_hash(c.x, c.y, c.z, c.depth); }
};

using CellSet = FlatSet<CellCoord, CellCoordHash>;

// ---------------------------------------------------------------------------
// Cube and world positions

// The cube the octree covers: centred on the box, edge = the box's largest
// extent (a NaN extent is ignored while another extent is a number).
struct Cube {
    Vector3 origin;
    double size = 0.0;
};
Cube cube_of(const BoundingBox& box);

// A box of finest cells [lo, hi) on each axis: the part of the lattice that
// a construction works on. A cell is active when it overlaps the box; cells
// wholly outside are never tested, refined or meshed. Unlimited, every cell
// of the cube is active.
struct ActiveBox {
    std::array<std::uint32_t, 3> lo{0, 0, 0};
    std::array<std::uint32_t, 3> hi{0, 0, 0};
    bool limited = false;

    // Whether the cell overlaps the box (max_depth: the lattice's depth).
    bool overlaps(const CellCoord& cell, std::uint8_t max_depth) const {
        if (!limited) return true;
        const unsigned s = static_cast<unsigned>(max_depth - cell.depth);
        const std::uint64_t c[3] = {cell.x, cell.y, cell.z};
        for (int a = 0; a < 3; ++a) {
            const std::uint64_t first = c[a] << s;
            const std::uint64_t end = (c[a] + 1) << s;
            if (end <= lo[a] || first >= hi[a]) return false;
        }
        return true;
    }
    // Whether a lattice point lies in the half-open box.
    bool holds_point(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
        return x >= lo[0] && x < hi[0] && y >= lo[1] && y < hi[1] && z >= lo[2] && z < hi[2];
    }
};

// The lattice laid over the box itself: finest cells of edge (largest
// extent) / 2^max_depth from bbox_min, a root cube of that largest extent,
// and the brick of ceil(extent / edge) finest cells on each axis as the
// active box. The brick's last layer reaches past a face of the box by less
// than one finest cell where the extent is not a whole number of cells. A
// cubic box keeps cube_of's cube, centred on it, and an unlimited box, so
// that its lattice is the very one extract_mesh lays.
Cube box_lattice(const BoundingBox& box, std::uint8_t max_depth, ActiveBox& brick);

// Edge of a cell at the given depth.
inline double cell_edge(double cube_size, std::uint8_t depth) {
    return cube_size / static_cast<double>(std::uint64_t{1} << depth);
}

// Edge of a finest cell, the spacing of the corner lattice.
inline double lattice_step(double cube_size, std::uint8_t max_depth) { return cell_edge(cube_size, max_depth); }

// World position of a lattice point: origin + key * step, per axis.
inline Vector3 key_world_point(const Vector3& origin, double step, const CornerKey& key) {
    return {static_cast<double>(key.x) * step + origin.x, static_cast<double>(key.y) * step + origin.y,
            static_cast<double>(key.z) * step + origin.z};
}

// ---------------------------------------------------------------------------
// Corners, edges and children of a cell

// Offsets of corner (or child) i: x = bit 0, y = bit 1, z = bit 2.
inline constexpr std::uint32_t corner_dx(int i) { return static_cast<std::uint32_t>(i & 1); }
inline constexpr std::uint32_t corner_dy(int i) { return static_cast<std::uint32_t>((i >> 1) & 1); }
inline constexpr std::uint32_t corner_dz(int i) { return static_cast<std::uint32_t>((i >> 2) & 1); }

// The 12 edges as (lower corner, upper corner); edges 4k..4k+3 run along
// axis k, edge 4k + j has offsets (j & 1, j >> 1) on the two other axes.
inline constexpr std::array<std::array<std::uint8_t, 2>, 12> EdgeTable = {{
    {0, 1}, {2, 3}, {4, 5}, {6, 7},
    {0, 2}, {1, 3}, {4, 6}, {5, 7},
    {0, 4}, {1, 5}, {2, 6}, {3, 7},
}};

// For each axis, the two other axes in axis order.
inline constexpr std::array<std::array<std::uint8_t, 2>, 3> OtherAxes = {{{1, 2}, {0, 2}, {0, 1}}};

// The coordinate of a cell on an axis (0 x, 1 y, 2 z).
inline std::uint32_t& axis_of(CellCoord& cell, int axis) {
    return axis == 0 ? cell.x : (axis == 1 ? cell.y : cell.z);
}
inline std::uint32_t axis_of(const CellCoord& cell, int axis) {
    return axis == 0 ? cell.x : (axis == 1 ? cell.y : cell.z);
}

// Key of corner i of a cell.
inline CornerKey corner_key(const CellCoord& cell, int i, std::uint8_t max_depth) {
    const unsigned s = static_cast<unsigned>(max_depth - cell.depth);
    return {(cell.x + corner_dx(i)) << s, (cell.y + corner_dy(i)) << s, (cell.z + corner_dz(i)) << s};
}

// Child i of a cell, one level deeper.
inline CellCoord child_cell(const CellCoord& cell, int i) {
    return {2 * cell.x + corner_dx(i), 2 * cell.y + corner_dy(i), 2 * cell.z + corner_dz(i),
            static_cast<std::uint8_t>(cell.depth + 1)};
}

// Which child holds the cell on the way down, `below` levels above the
// cell's own depth: the coordinates' bits at that level, x | y << 1 | z << 2.
inline int child_index_at(const CellCoord& cell, int below) {
    return static_cast<int>(((cell.x >> below) & 1u) | (((cell.y >> below) & 1u) << 1) |
                            (((cell.z >> below) & 1u) << 2));
}

// The ancestor of a cell (or the cell itself) at a depth no deeper than its own.
inline CellCoord ancestor_at(const CellCoord& cell, std::uint8_t depth) {
    const unsigned shift = static_cast<unsigned>(cell.depth - depth);
    return {cell.x >> shift, cell.y >> shift, cell.z >> shift, depth};
}

// The depth of the deepest common ancestor of two cells.
inline int shared_depth(const CellCoord& a, const CellCoord& b) {
    const int depth = a.depth < b.depth ? a.depth : b.depth;
    const unsigned sa = static_cast<unsigned>(a.depth - depth);
    const unsigned sb = static_cast<unsigned>(b.depth - depth);
    const std::uint32_t diff = ((a.x >> sa) ^ (b.x >> sb)) | ((a.y >> sa) ^ (b.y >> sb)) | ((a.z >> sa) ^ (b.z >> sb));
    return depth - static_cast<int>(std::bit_width(diff));
}

// shared_depth of two cells of one depth that differ on one axis alone, as
// a cell and its face neighbour along that axis do.
inline int shared_depth_across_face(const CellCoord& cell, const CellCoord& neighbour, int axis) {
    return cell.depth - static_cast<int>(std::bit_width(axis_of(cell, axis) ^ axis_of(neighbour, axis)));
}

// The face neighbour of a cell in direction dir (-x, +x, -y, +y, -z, +z: axis
// dir >> 1, upwards when dir is odd) at the cell's own depth; false when it
// would leave the cube.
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

// A corner is inside when its value lies strictly below the iso value; NaN
// and the iso value itself are outside.
inline bool is_inside(double value, double iso_value) { return value < iso_value; }

// ---------------------------------------------------------------------------
// The lattice points of a split

// The 27 lattice points of a cell split in two along every axis, numbered
// px + 3 py + 9 pz with p in half cell edges. Child c's corner i is the
// point child_corner_point(c, i).
inline constexpr int child_corner_point(int c, int i) {
    return static_cast<int>(corner_dx(c) + corner_dx(i)) + 3 * static_cast<int>(corner_dy(c) + corner_dy(i)) +
           9 * static_cast<int>(corner_dz(c) + corner_dz(i));
}

// Those 27 points in the order they first appear when the children 0..7 are
// walked corner by corner, which is the order their keys enter a batch.
inline constexpr std::array<std::uint8_t, 27> SplitPointOrder = [] {
    std::array<std::uint8_t, 27> order{};
    std::array<bool, 27> seen{};
    int n = 0;
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 8; ++i) {
            const int p = child_corner_point(c, i);
            if (!seen[p]) {
                seen[p] = true;
                order[n++] = static_cast<std::uint8_t>(p);
            }
        }
    }
    return order;
}();

// The 19 split points that are not corners of the split cell (those with
// a half-edge offset on some axis), in the order of SplitPointOrder.
inline constexpr std::array<std::uint8_t, 19> NewSplitPoints = [] {
    std::array<std::uint8_t, 19> points{};
    int n = 0;
    for (const std::uint8_t p : SplitPointOrder) {
        if (p % 3 == 1 || (p / 3) % 3 == 1 || p / 9 == 1) points[n++] = p;
    }
    return points;
}();

// Half the edge of a cell, in lattice steps (the cell lies above max_depth).
inline std::uint32_t half_edge(const CellCoord& cell, std::uint8_t max_depth) {
    return std::uint32_t{1} << (max_depth - cell.depth - 1);
}

// Key of split point p of a cell whose corner 0 has key k0 and whose half
// edge on the lattice is h.
inline CornerKey split_point_key(const CornerKey& k0, std::uint32_t h, int p) {
    return {k0.x + static_cast<std::uint32_t>(p % 3) * h, k0.y + static_cast<std::uint32_t>((p / 3) % 3) * h,
            k0.z + static_cast<std::uint32_t>(p / 9) * h};
}

// ---------------------------------------------------------------------------
// Depth-first order

// Position of a cell in depth-first leaf order: its corner 0 on the finest
// lattice with the bits interleaved level by level (z y x per level,
// coarsest level first). Leaves are disjoint, so no two share one; a cell
// and its first descendants share it, the shallower coming first in
// depth-first order.
inline unsigned __int128 depth_first_rank(const CellCoord& cell, std::uint8_t max_depth) {
    const unsigned s = static_cast<unsigned>(max_depth - cell.depth);
    const std::uint32_t x = cell.x << s;
    const std::uint32_t y = cell.y << s;
    const std::uint32_t z = cell.z << s;
    unsigned __int128 rank = 0;
    for (int b = static_cast<int>(max_depth) - 1; b >= 0; --b) {
        rank = (rank << 3) | (((z >> b) & 1u) << 2) | (((y >> b) & 1u) << 1) | ((x >> b) & 1u);
    }
    return rank;
}

// depth_first_rank(a) < depth_first_rank(b), without building the ranks:
// the ranks first differ at the highest bit where the coordinates differ,
// and at one bit z outranks y and y outranks x.
inline bool depth_first_less(const CellCoord& a, const CellCoord& b, std::uint8_t max_depth) {
    const unsigned sa = static_cast<unsigned>(max_depth - a.depth);
    const unsigned sb = static_cast<unsigned>(max_depth - b.depth);
    const std::uint32_t ca[3] = {a.z << sa, a.y << sa, a.x << sa};
    const std::uint32_t cb[3] = {b.z << sb, b.y << sb, b.x << sb};
    int axis = 0;
    std::uint32_t top = ca[0] ^ cb[0];
    for (int k = 1; k < 3; ++k) {
        const std::uint32_t d = ca[k] ^ cb[k];
        // d's highest bit lies above top's.
        if (top < d && top < (top ^ d)) {
            axis = k;
            top = d;
        }
    }
    return ca[axis] < cb[axis];
}

}  // namespace voxtrel
