#include "octree/mod.hpp"

namespace voxtrel {

namespace {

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

}  // namespace

std::size_t CornerKeyHash::operator()(const CornerKey& k) const noexcept {
    const std::uint64_t xy = (static_cast<std::uint64_t>(k.x) << 32) | k.y;
    return static_cast<std::size_t>(mix64(xy ^ mix64(k.z + 0x9e3779b97f4a7c15ULL)));
}

std::size_t CellCoordHash::operator()(const CellCoord& c) const noexcept {
    const std::uint64_t xy = (static_cast<std::uint64_t>(c.x) << 32) | c.y;
    const std::uint64_t zd = (static_cast<std::uint64_t>(c.z) << 8) | c.depth;
    return static_cast<std::size_t>(mix64(xy ^ mix64(zd + 0x9e3779b97f4a7c15ULL)));
}

}  // namespace voxtrel
