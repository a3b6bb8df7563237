#pragma once

// The octree model shared by construction, balancing and dual contouring:
// the cube and its corner lattice, cells, nodes stored eight to a block, the
// corner cache, and the primitives on them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "support/vector3.hpp"

namespace voxtrel {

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
    std::size_t operator()(const CellCoord& c) const noexcept { return lattice_hash(c.x, c.y, c.z, c.depth); }
};

struct CornerSample {
    double value = 0.0;
    Vector3 gradient;
    bool has_gradient = false;
};

// A growable array kept in fixed chunks of about 2 MiB: growing never moves
// or copies what is stored, and memory is taken a chunk at a time. Elements
// are plain values: a fresh chunk is not initialised, push_back writes each
// element.
template <class T>
class ChunkedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static constexpr unsigned shift_for_chunk() {
        unsigned shift = 0;
        while ((std::size_t{1} << shift) * sizeof(T) < (std::size_t{1} << 21)) ++shift;
        return shift;
    }

public:
    static constexpr unsigned kShift = shift_for_chunk();
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;
    static constexpr std::size_t kChunkBytes = kChunk * sizeof(T);

    ChunkedArray() = default;
    ChunkedArray(ChunkedArray&&) noexcept = default;
    ChunkedArray& operator=(ChunkedArray&&) noexcept = default;
    ChunkedArray(const ChunkedArray& other) : size_(other.size_) {
        for (std::size_t c = 0; c < other.chunks_.size(); ++c) {
            add_chunk();
            const std::size_t used = std::min(kChunk, size_ - c * kChunk);
            std::copy(other.chunks_[c].get(), other.chunks_[c].get() + used, chunks_.back().get());
        }
    }
    ChunkedArray& operator=(const ChunkedArray& other) {
        if (this != &other) *this = ChunkedArray(other);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    void push_back(const T& value) {
        if ((size_ >> kShift) == chunks_.size()) add_chunk();
        (*this)[size_++] = value;
    }
    // Grows to n elements without writing the new ones: the caller writes
    // each of them (possibly from several threads, each its own elements).
    void extend_unwritten(std::size_t n) {
        while (chunks_.size() * kChunk < n) add_chunk();
        if (n > size_) size_ = n;
    }
    // Shrinks to n elements (dropping whole chunks past the end), or grows
    // with value-initialised elements.
    void resize(std::size_t n) {
        if (n < size_) {
            size_ = n;
            chunks_.resize((n + kChunk - 1) >> kShift);
            return;
        }
        while (size_ < n) push_back(T{});
    }
    std::size_t memory_bytes() const { return chunks_.size() * kChunkBytes; }

private:
    struct Free {
        void operator()(T* p) const noexcept { ::operator delete(p); }
    };
    void add_chunk() { chunks_.emplace_back(static_cast<T*>(::operator new(kChunkBytes))); }

    std::vector<std::unique_ptr<T[], Free>> chunks_;
    std::size_t size_ = 0;
};

// One field sample per lattice point, for the life of one construction.
//
// Samples live in chunked arrays in insertion order (index 0, 1, ...). The
// index from lattice point to sample is split by the coarsest lattice a
// point belongs to: a point whose coordinates share t trailing zero bits
// (its class) is stored at (x, y, z) >> t on the lattice of its class, and
// each class lattice is cut into dense blocks of 8 x 8 x 8 slots. The points
// that one refinement step adds (the midpoints of a cell split) all fall into
// one class and lie next to each other there, so they fill blocks densely
// even where the tree is sparse, and successive probes stay in the block met
// last; a small map names the blocks. Probed only, never iterated: results
// never depend on hash order. Not for concurrent use (lookups remember the
// last blocks).
class CornerCache {
public:
    static constexpr std::uint32_t npos = 0xffffffffu;
    static constexpr unsigned kBlockShift = 3;  // blocks of 8 x 8 x 8 slots
    static constexpr std::uint32_t kSlotMask = (std::uint32_t{1} << kBlockShift) - 1;

    // A block: its coordinates on its class lattice (in blocks) and the class.
    struct BlockKey {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        std::uint32_t z = 0;
        std::uint32_t cls = 0;
        friend bool operator==(const BlockKey&, const BlockKey&) = default;
    };

    CornerCache() = default;
    CornerCache(CornerCache&&) noexcept = default;
    CornerCache& operator=(CornerCache&&) noexcept = default;
    CornerCache(const CornerCache& other);
    CornerCache& operator=(const CornerCache& other) {
        if (this != &other) *this = CornerCache(other);
        return *this;
    }

    std::size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    // The index of the key's sample, or npos.
    std::uint32_t find(const CornerKey& key) const {
        const Place place = place_of(key);
        const std::uint32_t* block = find_block(place);
        return block == nullptr ? npos : block[place.slot];
    }
    bool contains(const CornerKey& key) const { return find(key) != npos; }
    // find without the memo of last blocks: safe from several threads at
    // once while nothing is added.
    std::uint32_t find_concurrent(const CornerKey& key) const {
        const Place place = place_of(key);
        const auto it = block_index_.find(place.block);
        return it == block_index_.end() ? npos : (*blocks_[it->second])[place.slot];
    }

    // The key's sample index; a blank sample (value 0, no gradient) is added
    // when the key is new, and the second member tells so.
    std::pair<std::uint32_t, bool> try_emplace(const CornerKey& key);

    // The 19 lattice points that splitting a cell adds (all but its own
    // corners) share one class, that of the half edge h, and lie in the
    // 3 x 3 x 3 box of that class's lattice whose first point is the
    // cell's corner 0 (key k0): at most eight blocks, found once per split.
    // Split point p is px + 3 py + 9 pz.
    struct SplitBox {
        BlockKey first;                      // block of the box's first point
        std::uint8_t next[3][3];             // per axis and offset: 1 in the next block
        std::uint8_t slot[3][3];             // per axis and offset: position in the block
        std::uint32_t* blocks[8] = {};       // by next bits x | y << 1 | z << 2, found on first use
    };
    static SplitBox split_box(const CornerKey& k0, std::uint32_t h) {
        const unsigned t = static_cast<unsigned>(__builtin_ctz(h));
        const std::uint32_t start[3] = {k0.x >> t, k0.y >> t, k0.z >> t};
        SplitBox box;
        box.first = {start[0] >> kBlockShift, start[1] >> kBlockShift, start[2] >> kBlockShift, t};
        for (int axis = 0; axis < 3; ++axis) {
            for (std::uint32_t o = 0; o < 3; ++o) {
                box.next[axis][o] = static_cast<std::uint8_t>(((start[axis] + o) >> kBlockShift) - (start[axis] >> kBlockShift));
                box.slot[axis][o] = static_cast<std::uint8_t>((start[axis] + o) & kSlotMask);
            }
        }
        return box;
    }
    // The sample index of split point p (not a corner of the cell), or a
    // blank sample added for it (second member true), as try_emplace.
    std::pair<std::uint32_t, bool> try_emplace_split(SplitBox& box, int p) {
        const int px = p % 3;
        const int py = (p / 3) % 3;
        const int pz = p / 9;
        const int which = box.next[0][px] | (box.next[1][py] << 1) | (box.next[2][pz] << 2);
        std::uint32_t*& block = box.blocks[which];
        if (block == nullptr) {
            block = find_or_add_block({box.first.x + box.next[0][px], box.first.y + box.next[1][py],
                                       box.first.z + box.next[2][pz], box.first.cls});
        }
        return claim(block[box.slot[0][px] | (box.slot[1][py] << kBlockShift) | (box.slot[2][pz] << (2 * kBlockShift))]);
    }
    // The sample index in a slot of a split box, or a blank sample added
    // for it (second member true), as try_emplace.
    std::pair<std::uint32_t, bool> claim(std::uint32_t& slot) {
        if (slot != npos) return {slot, false};
        slot = static_cast<std::uint32_t>(values_.size());
        add_blank_sample();
        return {slot, true};
    }

    // Stores the sample under the key, replacing any sample there.
    void insert_or_assign(const CornerKey& key, const CornerSample& sample) {
        set(try_emplace(key).first, sample);
    }

    // The key's sample; throws std::out_of_range when the key is absent.
    CornerSample at(const CornerKey& key) const;

    double value(std::uint32_t i) const { return values_[i]; }
    // The gradient of a sample added before stop_keeping_gradients.
    const Vector3& gradient(std::uint32_t i) const {
        if (i >= gradients_.size()) throw std::logic_error("corner gradient was not kept");
        return gradients_[i];
    }
    bool has_gradient(std::uint32_t i) const { return has_gradient_[i] != 0; }
    CornerSample sample(std::uint32_t i) const {
        return {values_[i], i < gradients_.size() ? gradients_[i] : Vector3{}, has_gradient_[i] != 0};
    }

    void set(std::uint32_t i, const CornerSample& sample) {
        values_[i] = sample.value;
        if (i < gradients_.size()) gradients_[i] = sample.gradient;
        has_gradient_[i] = sample.has_gradient ? 1 : 0;
    }
    void set_value(std::uint32_t i, double value) { values_[i] = value; }
    void set_gradient(std::uint32_t i, const Vector3& gradient) {
        if (i < gradients_.size()) gradients_[i] = gradient;
        has_gradient_[i] = 1;
    }
    // Samples added from now on keep their value and the fact that they had
    // a gradient, but not the gradient itself: the last phases of a
    // construction never read gradients, and the samples they add are most
    // of all samples.
    void stop_keeping_gradients() { keep_gradients_ = false; }

    // Bytes held by the samples, the blocks and the block map.
    std::size_t memory_bytes() const;

private:
    static constexpr std::size_t kBlockSlots = std::size_t{1} << (3 * kBlockShift);
    static constexpr int kClasses = 32;
    using Block = std::array<std::uint32_t, kBlockSlots>;  // sample indices, npos when empty

    struct BlockKeyHash {
        std::size_t operator()(const BlockKey& k) const noexcept { return lattice_hash(k.x, k.y, k.z, k.cls); }
    };
    struct Place {
        BlockKey block;
        std::uint32_t slot = 0;
    };
    static Place place_of(const CornerKey& key) {
        const std::uint32_t bits = key.x | key.y | key.z;
        // The origin belongs to class 0 (no other point of class 0 has all
        // coordinates even, so it takes nobody's slot).
        const unsigned t = bits == 0 ? 0u : static_cast<unsigned>(__builtin_ctz(bits));
        const std::uint32_t a = key.x >> t;
        const std::uint32_t b = key.y >> t;
        const std::uint32_t c = key.z >> t;
        return {{a >> kBlockShift, b >> kBlockShift, c >> kBlockShift, t},
                (a & kSlotMask) | ((b & kSlotMask) << kBlockShift) | ((c & kSlotMask) << (2 * kBlockShift))};
    }
    // The blocks met last are remembered per class, one per parity of the
    // block coordinates: a cell's neighbourhood that crosses block borders
    // meets blocks of different parities, which then all stay in the memo.
    struct Memo {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        std::uint32_t z = 0;
        std::uint32_t* block = nullptr;
    };
    static std::size_t memo_of(const BlockKey& b) {
        return static_cast<std::size_t>(b.cls) * 8 + ((b.x & 1u) | ((b.y & 1u) << 1) | ((b.z & 1u) << 2));
    }
    std::uint32_t* find_block(const Place& place) const {
        Memo& memo = memo_[memo_of(place.block)];
        if (memo.block != nullptr && memo.x == place.block.x && memo.y == place.block.y && memo.z == place.block.z) {
            return memo.block;
        }
        const auto it = block_index_.find(place.block);
        if (it == block_index_.end()) return nullptr;
        std::uint32_t* block = blocks_[it->second]->data();
        memo = {place.block.x, place.block.y, place.block.z, block};
        return block;
    }

    boost::unordered_flat_map<BlockKey, std::uint32_t, BlockKeyHash> block_index_;
    std::vector<std::unique_ptr<Block>> blocks_;
    ChunkedArray<double> values_;
    ChunkedArray<Vector3> gradients_;
    ChunkedArray<std::uint8_t> has_gradient_;
    void add_blank_sample() {
        values_.push_back(0.0);
        if (keep_gradients_) gradients_.push_back(Vector3{});
        has_gradient_.push_back(0);
    }
    std::uint32_t* find_or_add_block(const BlockKey& key);

    bool keep_gradients_ = true;
    mutable std::array<Memo, kClasses * 8> memo_{};
};

using CellSet = boost::unordered_flat_set<CellCoord, CellCoordHash>;

enum class NodeKind : std::uint8_t { Empty, Full, Interior, Surface };

// The corner gradients of a Surface leaf are not copied here: they are the
// cache samples of its corner keys, which never change once stored, and only
// construction reads them (while the cache exists).
struct SurfaceLeaf {
    std::array<double, 8> corner_values{};
    bool has_gradients = false;  // all eight corner samples carried one
    std::uint8_t sign_mask = 0;  // bit i set when corner i is inside
};

// A node is a fixed-size value. Its payload is an index: for Interior the
// ChildBlock in Octree::blocks, for Surface the SurfaceLeaf in
// Octree::surface_leaves (kept out of line so that the many Empty, Full and
// Interior nodes stay eight bytes).
struct OctreeNode {
    NodeKind kind = NodeKind::Empty;
    std::uint32_t index = 0;
};

using ChildBlock = std::array<OctreeNode, 8>;

struct Octree {
    OctreeNode root;
    // Chunked: growing never copies what is stored.
    ChunkedArray<ChildBlock> blocks;
    ChunkedArray<SurfaceLeaf> surface_leaves;
    Vector3 cube_origin;
    double cube_size = 0.0;
    double iso_value = 0.0;
    std::uint8_t min_depth = 0;
    std::uint8_t max_depth = 0;
};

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

// ---------------------------------------------------------------------------
// Cube and lattice

// The cube the octree covers: centred on the box, edge = the box's largest
// extent (a NaN extent is ignored while another extent is a number).
struct Cube {
    Vector3 origin;
    double size = 0.0;
};
Cube cube_of(const BoundingBox& box);

// Edge of a finest cell, the spacing of the corner lattice.
inline double lattice_step(double cube_size, std::uint8_t max_depth) {
    return cube_size / static_cast<double>(std::uint64_t{1} << max_depth);
}
inline double lattice_step(const Octree& octree) {
    return lattice_step(octree.cube_size, octree.max_depth);
}

// Edge of a cell at the given depth.
inline double cell_edge(double cube_size, std::uint8_t depth) {
    return cube_size / static_cast<double>(std::uint64_t{1} << depth);
}

// World position of a lattice point: origin + key * step, per axis.
inline Vector3 key_world_point(const Vector3& origin, double step, const CornerKey& key) {
    return {static_cast<double>(key.x) * step + origin.x, static_cast<double>(key.y) * step + origin.y,
            static_cast<double>(key.z) * step + origin.z};
}
inline Vector3 key_world_point(const Octree& octree, const CornerKey& key) {
    return key_world_point(octree.cube_origin, lattice_step(octree), key);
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

// A corner is inside when its value lies strictly below the iso value; NaN
// and the iso value itself are outside.
inline bool is_inside(double value, double iso_value) { return value < iso_value; }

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

// Key of split point p of a cell whose corner 0 has key k0 and whose half
// edge on the lattice is h.
inline CornerKey split_point_key(const CornerKey& k0, std::uint32_t h, int p) {
    return {k0.x + static_cast<std::uint32_t>(p % 3) * h, k0.y + static_cast<std::uint32_t>((p / 3) % 3) * h,
            k0.z + static_cast<std::uint32_t>(p / 9) * h};
}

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

// ---------------------------------------------------------------------------
// Nodes and primitives

// Where a node lives: a child slot of a block, or the root.
struct NodeSlot {
    static constexpr std::uint32_t root_block = 0xffffffffu;
    std::uint32_t block = root_block;
    std::uint8_t child = 0;
};

inline OctreeNode& node_at(Octree& octree, NodeSlot slot) {
    return slot.block == NodeSlot::root_block ? octree.root : octree.blocks[slot.block][slot.child];
}

// Result of descending from the root towards a cell: the node reached, how
// many levels were descended, and the slot holding that node.
struct FoundNode {
    OctreeNode node;
    std::uint8_t levels = 0;
    NodeSlot slot;
};

// Descends towards the cell while the current node is Interior. levels below
// the cell's depth means the cell lies inside the leaf reached.
FoundNode find_node(const Octree& octree, const CellCoord& cell);

// find_node for a run of nearby cells: each descent starts at the deepest
// node that the cell shares with the previous one, which for neighbouring
// cells in depth-first order is a few levels above the result. Gives what
// find_node gives as long as the tree does not change between lookups.
class NodeFinder {
public:
    explicit NodeFinder(const Octree& octree) : octree_(octree) {
        nodes_[0] = octree.root;
        slots_[0] = NodeSlot{};
    }

    FoundNode find(const CellCoord& cell) {
        int level = 0;
        if (has_last_) {
            const int shared_depth = std::min(cell.depth, last_.depth);
            const unsigned a = static_cast<unsigned>(cell.depth - shared_depth);
            const unsigned b = static_cast<unsigned>(last_.depth - shared_depth);
            const std::uint32_t diff =
                ((cell.x >> a) ^ (last_.x >> b)) | ((cell.y >> a) ^ (last_.y >> b)) | ((cell.z >> a) ^ (last_.z >> b));
            const int shared = diff == 0 ? shared_depth : shared_depth - (32 - __builtin_clz(diff));
            level = std::min(shared, last_levels_);
        }
        OctreeNode node = nodes_[level];
        for (int b = static_cast<int>(cell.depth) - 1 - level; b >= 0; --b) {
            if (node.kind != NodeKind::Interior) break;
            const int child = static_cast<int>(((cell.x >> b) & 1u) | (((cell.y >> b) & 1u) << 1) |
                                               (((cell.z >> b) & 1u) << 2));
            slots_[level + 1] = {node.index, static_cast<std::uint8_t>(child)};
            node = octree_.blocks[node.index][child];
            nodes_[++level] = node;
        }
        last_ = cell;
        last_levels_ = level;
        has_last_ = true;
        FoundNode found;
        found.node = node;
        found.levels = static_cast<std::uint8_t>(level);
        found.slot = slots_[level];
        return found;
    }

private:
    const Octree& octree_;
    std::array<OctreeNode, 33> nodes_{};  // nodes_[i]: the node i levels below the root on the last path
    std::array<NodeSlot, 33> slots_{};
    CellCoord last_;
    int last_levels_ = 0;
    bool has_last_ = false;
};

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

// Every leaf's cell, depth first, children 0..7 in turn.
std::vector<CellCoord> collect_leaves(const Octree& octree);

// Calls visit(cell, node) for every leaf, in the order of collect_leaves.
template <class Visit>
void for_each_leaf(const Octree& octree, Visit&& visit) {
    struct Walker {
        const Octree& octree;
        Visit& visit;
        void walk(const OctreeNode& node, const CellCoord& cell) {
            if (node.kind != NodeKind::Interior) {
                visit(cell, node);
                return;
            }
            const ChildBlock& block = octree.blocks[node.index];
            for (int i = 0; i < 8; ++i) walk(block[i], child_cell(cell, i));
        }
    };
    Walker{octree, visit}.walk(octree.root, CellCoord{});
}

// Summary of a built octree, in the order of the statistics tuple.
struct OctreeStats {
    std::uint64_t surface_leaves = 0;
    std::uint64_t interior_nodes = 0;
    std::uint64_t empty_leaves = 0;
    std::uint64_t full_leaves = 0;
    std::uint8_t max_surface_depth = 0;
    std::uint64_t evaluations = 0;
};

// Counts the nodes of each kind; evaluations is left 0 for the caller to set.
OctreeStats collect_stats(const Octree& octree);

}  // namespace voxtrel
