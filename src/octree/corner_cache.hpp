#pragma once

// The corner cache: one field sample per lattice point, for the life of one
// construction. Every stage reads corner values and gradients from here, and
// the sampling stage is the one that fills it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "octree/lattice.hpp"
#include "support/chunked_array.hpp"
#include "support/flat_hash.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

struct CornerSample {
    double value = 0.0;
    Vector3 gradient;
    bool has_gradient = false;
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
    // The sample index of split point P (not a corner of the cell). A new
    // point's sample is only promised: its slot takes index `next`, which
    // then advances (second member true), and add_blank_samples adds the
    // samples up to it before anything reads them. P is a template
    // argument so that its offsets in the box are constants.
    template <int P>
    std::pair<std::uint32_t, bool> try_emplace_split(SplitBox& box, std::uint32_t& next) {
        constexpr int px = P % 3;
        constexpr int py = (P / 3) % 3;
        constexpr int pz = P / 9;
        const int which = box.next[0][px] | (box.next[1][py] << 1) | (box.next[2][pz] << 2);
        std::uint32_t*& block = box.blocks[which];
        if (block == nullptr) {
            block = find_or_add_block({box.first.x + box.next[0][px], box.first.y + box.next[1][py],
                                       box.first.z + box.next[2][pz], box.first.cls});
        }
        std::uint32_t& slot =
            block[box.slot[0][px] | (box.slot[1][py] << kBlockShift) | (box.slot[2][pz] << (2 * kBlockShift))];
        if (slot != npos) return {slot, false};
        slot = next++;
        return {slot, true};
    }
    // Adds blank samples (value 0, no gradient) until there are n, the
    // promised ones of try_emplace_split; written in parallel.
    void add_blank_samples(std::size_t n);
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
    // Whether sample i's gradient was kept (it came before stop_keeping_gradients).
    bool kept_gradient(std::uint32_t i) const { return has_gradient_[i] != 0 && i < gradients_.size(); }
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

    // Whether a batch whose field gave no gradients is followed by a
    // finite-difference batch (economical construction does without: its
    // tests use differences of corner values).
    bool estimate_missing_gradients = true;
    // Whether the field returned gradients with its values (set by
    // evaluate_into_cache, whether or not they are kept).
    bool field_gradients = false;

private:
    static constexpr std::size_t kBlockSlots = std::size_t{1} << (3 * kBlockShift);
    static constexpr int kClasses = 32;
    using Block = std::array<std::uint32_t, kBlockSlots>;  // sample indices, npos when empty

    struct BlockKeyHash {
        using is_avalanching = std::true_type;  // see CellCoordHash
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

    FlatMap<BlockKey, std::uint32_t, BlockKeyHash> block_index_;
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

}  // namespace voxtrel
