#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "octree/lattice.hpp"
#include "support/flat_hash.hpp"

using namespace voxtrel;

namespace {

// Integer keys hashed as they are: the table must mix them itself.
struct PlainHash {
    std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(k); }
};
// Claims to be well mixed but puts every key in the same place with the
// same control byte: every probe walks the whole table.
struct ConstantHash {
    using is_avalanching = std::true_type;
    std::size_t operator()(std::uint64_t) const noexcept { return 0x1234; }
};
// Well mixed except that the low 16 bits are the same for all keys, as in
// the edge numbering, whose buckets are chosen by those bits.
struct SharedLowBitsHash {
    using is_avalanching = std::true_type;
    std::size_t operator()(std::uint64_t k) const noexcept { return (mix64(k) & ~std::uint64_t{0xffff}) | 0xbeef; }
};

// Inserts `keys` (repeats included) into a FlatMap and a std::unordered_map
// with try_emplace, checking every answer, then looks up every key and
// as many absent ones.
template <class Hash>
void check_against_std(const std::vector<std::uint64_t>& keys, std::uint64_t absent_base) {
    FlatMap<std::uint64_t, std::uint32_t, Hash> map;
    std::unordered_map<std::uint64_t, std::uint32_t> reference;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto [entry, added] = map.try_emplace(keys[i], static_cast<std::uint32_t>(i));
        const auto [ref, ref_added] = reference.try_emplace(keys[i], static_cast<std::uint32_t>(i));
        REQUIRE(added == ref_added);
        REQUIRE(entry->first == keys[i]);
        REQUIRE(entry->second == ref->second);
        REQUIRE(map.size() == reference.size());
        // Never fuller than 7/8.
        REQUIRE(map.size() * 8 <= map.capacity() * 7);
    }
    for (const std::uint64_t k : keys) {
        const auto it = map.find(k);
        REQUIRE(it != map.end());
        CHECK(it->second == reference.at(k));
    }
    for (std::uint64_t k = absent_base; k < absent_base + keys.size(); ++k) {
        CHECK((map.find(k) == map.end()) == (reference.count(k) == 0));
    }
}

std::vector<std::uint64_t> random_keys(std::size_t n, std::uint64_t range, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> keys(n);
    for (auto& k : keys) k = rng() % range;
    return keys;
}

}  // namespace

TEST_CASE("FlatMap agrees with std::unordered_map through many doublings") {
    // Range twice the count: about a third of the insertions are repeats.
    const std::vector<std::uint64_t> keys = random_keys(200000, 400000, 7);
    SUBCASE("hash mixed by the table") { check_against_std<PlainHash>(keys, 400000); }
    SUBCASE("avalanching hash with equal low bits") { check_against_std<SharedLowBitsHash>(keys, 400000); }
    SUBCASE("sequential keys, plain hash") {
        std::vector<std::uint64_t> seq(70000);
        for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = i * 4096;  // low bits all zero
        check_against_std<PlainHash>(seq, 1);
    }
}

TEST_CASE("FlatMap stays correct when every key has the same hash") {
    // Every group fills before the next is probed; a lookup of an absent
    // key must still end (at the first group with an empty slot).
    check_against_std<ConstantHash>(random_keys(300, 1000, 3), 1000);
}

TEST_CASE("FlatMap: empty tables, reserve, insert_or_assign, copies and moves") {
    FlatMap<std::uint64_t, std::uint32_t, PlainHash> map;
    CHECK(map.empty());
    CHECK(map.capacity() == 0);
    CHECK(map.find(42) == map.end());

    map.reserve(1000);
    const std::size_t reserved = map.capacity();
    CHECK(reserved * 7 / 8 >= 1000);
    for (std::uint64_t k = 0; k < 1000; ++k) map.try_emplace(k, static_cast<std::uint32_t>(k));
    CHECK(map.capacity() == reserved);  // no growth up to the reserved count

    CHECK_FALSE(map.try_emplace(5, 99).second);
    CHECK(map.find(5)->second == 5);  // try_emplace leaves a present value
    CHECK_FALSE(map.insert_or_assign(5, 99).second);
    CHECK(map.find(5)->second == 99);
    CHECK(map.insert_or_assign(5000, 1).second);
    CHECK(map.size() == 1001);

    // A copy is independent of its source.
    auto copy = map;
    copy.find(7)->second = 1234;
    copy.try_emplace(6000, 2);
    CHECK(map.find(7)->second == 7);
    CHECK(map.find(6000) == map.end());
    CHECK(copy.size() == 1002);
    for (std::uint64_t k = 0; k < 1000; ++k) REQUIRE(copy.find(k) != copy.end());

    // A move takes the entries and leaves an empty table that still works.
    auto moved = std::move(copy);
    CHECK(moved.size() == 1002);
    CHECK(moved.find(7)->second == 1234);
    CHECK(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    CHECK(copy.find(7) == copy.end());
    CHECK(copy.try_emplace(7, 1).second);

    // Copy-assigning over a table with entries replaces them.
    moved = map;
    CHECK(moved.size() == 1001);
    CHECK(moved.find(6000) == moved.end());
    CHECK(moved.find(7)->second == 7);

    // clear() forgets every key and keeps the slots.
    const std::size_t slots = moved.capacity();
    moved.clear();
    CHECK(moved.empty());
    CHECK(moved.capacity() == slots);
    for (std::uint64_t k = 0; k < 1000; ++k) REQUIRE(moved.find(k) == moved.end());
    CHECK(moved.try_emplace(7, 3).second);
    CHECK(moved.find(7)->second == 3);
}

TEST_CASE("CellSet holds cells that differ only in depth or one coordinate apart") {
    CellSet set;
    std::size_t added = 0;
    for (std::uint8_t depth = 0; depth < 8; ++depth) {
        const std::uint32_t n = std::min<std::uint32_t>(1u << depth, 12u);
        for (std::uint32_t x = 0; x < n; ++x) {
            for (std::uint32_t y = 0; y < n; ++y) {
                for (std::uint32_t z = 0; z < n; ++z) {
                    const CellCoord cell{x, y, z, depth};
                    REQUIRE(set.insert(cell).second);
                    REQUIRE_FALSE(set.insert(cell).second);
                    ++added;
                }
            }
        }
    }
    CHECK(set.size() == added);
    CHECK(set.contains(CellCoord{3, 4, 5, 7}));
    CHECK_FALSE(set.contains(CellCoord{3, 4, 5, 8}));
    CHECK_FALSE(set.contains(CellCoord{12, 0, 0, 7}));
}
