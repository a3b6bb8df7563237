#pragma once

// Open-addressing hash map and set for trivially copyable keys and values,
// grown by doubling, emptied only as a whole (no erase of single keys): the
// octree's lattice sets, the corner cache's block index, the surface-cell map
// and the edge numbering's per-bucket maps.
//
// Slots sit in groups of 16 with one control byte each: 0 for an empty
// slot, else 0x80 and seven bits of the key's hash. A probe reads a group's
// control bytes at once (SSE2, part of every x86-64; a byte loop elsewhere),
// compares keys only where those seven bits match, and stops at the first
// group with an empty slot. Groups are visited in triangular steps from the
// one the hash's high bits name, which reaches every group of a
// power-of-two table. Tables are at most 7/8 full.
//
// There is no iteration: where a key sits depends on its hash and on what
// came before it, so nothing may read the table in slot order. Lookups are
// the only reads, and a result can depend on them only through the values
// stored, never through the layout. A const table may be read from many
// threads at once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace voxtrel {

namespace flat_hash_detail {

inline constexpr std::size_t kGroup = 16;
inline constexpr std::uint8_t kEmpty = 0;

// Hashes that say they are already well mixed (is_avalanching) are used as
// they are; any other is folded through a 64 x 64 -> 128-bit multiply.
template <class Hash, class = void>
struct avalanching : std::false_type {};
template <class Hash>
struct avalanching<Hash, std::void_t<typename Hash::is_avalanching>> : Hash::is_avalanching {};

inline std::uint64_t fold_mix(std::uint64_t h) {
    const unsigned __int128 p = static_cast<unsigned __int128>(h) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// The control byte of a hash. Its seven bits come from a product that
// every bit of the hash reaches, not from the low or high bits alone: the
// high bits already place the key (keys met in one group share them), and
// callers may have sorted keys into buckets by the low ones.
inline std::uint8_t control_of(std::uint64_t h) {
    return static_cast<std::uint8_t>(0x80u | ((h * 0xff51afd7ed558ccdULL) >> 57));
}

// The bit of a hash in a group's overflow byte: set when a key with that
// bit went on past the group because it was full, so that a lookup can stop
// at a full group whose byte lacks its bit (three more bits of the product).
inline std::uint8_t overflow_bit_of(std::uint64_t h) {
    return static_cast<std::uint8_t>(1u << (((h * 0xff51afd7ed558ccdULL) >> 54) & 7u));
}

// Bit i set where byte i of the group equals `byte`.
inline std::uint32_t match(const std::uint8_t* group, std::uint8_t byte) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(byte)))));
#else
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < kGroup; ++i) bits |= static_cast<std::uint32_t>(group[i] == byte) << i;
    return bits;
#endif
}

// The table shared by FlatMap and FlatSet: Slot holds the key (the whole
// slot for a set, `first` for a map), KeyOf reads it.
template <class Slot, class Key, class Hash, class KeyOf>
class FlatTable {
    static_assert(std::is_trivially_copyable_v<Slot>, "slots are copied as bytes");

public:
    using iterator = Slot*;
    using const_iterator = const Slot*;

    FlatTable() = default;
    FlatTable(const FlatTable& other) { copy_from(other); }
    FlatTable(FlatTable&& other) noexcept { take(other); }
    FlatTable& operator=(const FlatTable& other) {
        if (this != &other) {
            FlatTable copy(other);
            swap(copy);
        }
        return *this;
    }
    FlatTable& operator=(FlatTable&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~FlatTable() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Slots the table holds now (a multiple of 16, or 0).
    std::size_t capacity() const noexcept { return groups_ * kGroup; }

    // Makes room for n keys in all, so that inserting up to n does not grow
    // the table again.
    void reserve(std::size_t n) {
        if (n > limit_) rehash(groups_for(n));
    }

    // Removes every key and keeps the slots for the next ones.
    void clear() noexcept {
        if (size_ == 0) return;
        std::memset(controls_, kEmpty, capacity());
        std::memset(overflow_, 0, groups_);
        size_ = 0;
    }

    iterator end() noexcept { return nullptr; }
    const_iterator end() const noexcept { return nullptr; }

    iterator find(const Key& key) { return const_cast<Slot*>(std::as_const(*this).find(key)); }
    const_iterator find(const Key& key) const {
        if (size_ == 0) return nullptr;
        const std::uint64_t h = hash_of(key);
        const std::uint8_t control = control_of(h);
        std::size_t g = first_group(h);
        for (std::size_t step = 1;; ++step) {
            const std::uint8_t* group = controls_ + g * kGroup;
            for (std::uint32_t bits = match(group, control); bits != 0; bits &= bits - 1) {
                const Slot* slot = slots_ + g * kGroup + static_cast<std::size_t>(__builtin_ctz(bits));
                if (KeyOf::get(*slot) == key) return slot;
            }
            if (match(group, kEmpty) != 0 || (overflow_[g] & overflow_bit_of(h)) == 0) return nullptr;
            g = (g + step) & (groups_ - 1);
        }
    }

protected:
    // The slot of `key` and true if it was added (its slot then written
    // with `slot`), or the slot it already had and false.
    std::pair<iterator, bool> insert_slot(const Key& key, const Slot& slot) {
        if (size_ >= limit_) rehash(groups_ == 0 ? 1 : groups_ * 2);
        const std::uint64_t h = hash_of(key);
        const std::uint8_t control = control_of(h);
        std::size_t g = first_group(h);
        for (std::size_t step = 1;; ++step) {
            std::uint8_t* group = controls_ + g * kGroup;
            for (std::uint32_t bits = match(group, control); bits != 0; bits &= bits - 1) {
                Slot* found = slots_ + g * kGroup + static_cast<std::size_t>(__builtin_ctz(bits));
                if (KeyOf::get(*found) == key) return {found, false};
            }
            const std::uint32_t empty = match(group, kEmpty);
            if (empty != 0) {
                // Keys are only added, so the first empty slot on the probe
                // path ends it: the key is not further on.
                const std::size_t i = g * kGroup + static_cast<std::size_t>(__builtin_ctz(empty));
                controls_[i] = control;
                Slot* placed = ::new (static_cast<void*>(slots_ + i)) Slot(slot);
                ++size_;
                return {placed, true};
            }
            overflow_[g] |= overflow_bit_of(h);
            g = (g + step) & (groups_ - 1);
        }
    }

private:
    static std::uint64_t hash_of(const Key& key) {
        const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key));
        if constexpr (avalanching<Hash>::value) {
            return h;
        } else {
            return fold_mix(h);
        }
    }
    // The group a probe starts at: the hash's top log2(groups) bits.
    std::size_t first_group(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift_) & (groups_ - 1); }
    // Groups (a power of two) for n keys at most 7/8 full.
    static std::size_t groups_for(std::size_t n) {
        std::size_t groups = 1;
        while (groups * kGroup / 8 * 7 < n) groups *= 2;
        return groups;
    }

    void rehash(std::size_t groups) {
        FlatTable bigger;
        bigger.allocate(groups);
        for (std::size_t i = 0; i < capacity(); ++i) {
            if (controls_[i] != kEmpty) bigger.place_new(KeyOf::get(slots_[i]), slots_[i]);
        }
        bigger.size_ = size_;
        swap(bigger);
    }
    // Places a key known to be absent, in a table with room for it.
    void place_new(const Key& key, const Slot& slot) {
        const std::uint64_t h = hash_of(key);
        std::size_t g = first_group(h);
        for (std::size_t step = 1;; ++step) {
            const std::uint32_t empty = match(controls_ + g * kGroup, kEmpty);
            if (empty != 0) {
                const std::size_t i = g * kGroup + static_cast<std::size_t>(__builtin_ctz(empty));
                controls_[i] = control_of(h);
                ::new (static_cast<void*>(slots_ + i)) Slot(slot);
                return;
            }
            overflow_[g] |= overflow_bit_of(h);
            g = (g + step) & (groups_ - 1);
        }
    }

    void allocate(std::size_t groups) {
        const std::size_t slots = groups * kGroup;
        if (slots > (std::size_t{1} << 58) / sizeof(Slot)) throw std::bad_alloc();
        // The control bytes, then one overflow byte per group.
        controls_ = static_cast<std::uint8_t*>(::operator new(slots + groups));
        try {
            slots_ = static_cast<Slot*>(::operator new(slots * sizeof(Slot), std::align_val_t{alignof(Slot)}));
        } catch (...) {
            ::operator delete(controls_);
            controls_ = nullptr;
            throw;
        }
        std::memset(controls_, kEmpty, slots);
        overflow_ = controls_ + slots;
        std::memset(overflow_, 0, groups);
        groups_ = groups;
        limit_ = slots / 8 * 7;
        // A shift of 64 would be undefined; one group masks the bit away.
        shift_ = groups == 1 ? 63u : 64u - static_cast<unsigned>(__builtin_ctzll(groups));
    }
    void release() noexcept {
        if (controls_ != nullptr) {
            ::operator delete(controls_);
            ::operator delete(slots_, std::align_val_t{alignof(Slot)});
        }
        controls_ = nullptr;
        overflow_ = nullptr;
        slots_ = nullptr;
        groups_ = 0;
        limit_ = 0;
        size_ = 0;
    }
    void copy_from(const FlatTable& other) {
        if (other.groups_ == 0) return;
        allocate(other.groups_);
        std::memcpy(controls_, other.controls_, capacity() + groups_);
        for (std::size_t i = 0; i < capacity(); ++i) {
            if (controls_[i] != kEmpty) ::new (static_cast<void*>(slots_ + i)) Slot(other.slots_[i]);
        }
        size_ = other.size_;
    }
    void take(FlatTable& other) noexcept {
        controls_ = std::exchange(other.controls_, nullptr);
        overflow_ = std::exchange(other.overflow_, nullptr);
        slots_ = std::exchange(other.slots_, nullptr);
        groups_ = std::exchange(other.groups_, 0);
        limit_ = std::exchange(other.limit_, 0);
        size_ = std::exchange(other.size_, 0);
        shift_ = other.shift_;
    }
    void swap(FlatTable& other) noexcept {
        std::swap(controls_, other.controls_);
        std::swap(overflow_, other.overflow_);
        std::swap(slots_, other.slots_);
        std::swap(groups_, other.groups_);
        std::swap(limit_, other.limit_);
        std::swap(size_, other.size_);
        std::swap(shift_, other.shift_);
    }

    std::uint8_t* controls_ = nullptr;
    std::uint8_t* overflow_ = nullptr;  // inside the controls' allocation
    Slot* slots_ = nullptr;
    std::size_t groups_ = 0;
    std::size_t limit_ = 0;  // most keys before the table grows
    std::size_t size_ = 0;
    unsigned shift_ = 63;
};

template <class Key, class Value>
struct MapEntry {
    Key first;
    Value second;
};
struct EntryKey {
    template <class Entry>
    static const auto& get(const Entry& e) {
        return e.first;
    }
};
struct WholeKey {
    template <class Key>
    static const Key& get(const Key& k) {
        return k;
    }
};

}  // namespace flat_hash_detail

// Map from Key to Value; find() gives a pointer to the entry (`first` the
// key, `second` the value) or end(), which is null.
template <class Key, class Value, class Hash>
class FlatMap : public flat_hash_detail::FlatTable<flat_hash_detail::MapEntry<Key, Value>, Key, Hash,
                                                   flat_hash_detail::EntryKey> {
    using Entry = flat_hash_detail::MapEntry<Key, Value>;

public:
    using value_type = Entry;

    // Adds key -> value unless the key is there; the entry and whether it
    // was added.
    std::pair<Entry*, bool> try_emplace(const Key& key, const Value& value) {
        return this->insert_slot(key, Entry{key, value});
    }
    std::pair<Entry*, bool> emplace(const Key& key, const Value& value) { return try_emplace(key, value); }
    // Adds key -> value, or sets the value of a key already there.
    std::pair<Entry*, bool> insert_or_assign(const Key& key, const Value& value) {
        auto placed = try_emplace(key, value);
        if (!placed.second) placed.first->second = value;
        return placed;
    }
};

// Set of keys; insert() gives the key's slot and whether it was new.
template <class Key, class Hash>
class FlatSet : public flat_hash_detail::FlatTable<Key, Key, Hash, flat_hash_detail::WholeKey> {
public:
    using value_type = Key;

    std::pair<const Key*, bool> insert(const Key& key) { return this->insert_slot(key, key); }
    bool contains(const Key& key) const { return this->find(key) != this->end(); }
};

}  // namespace voxtrel
