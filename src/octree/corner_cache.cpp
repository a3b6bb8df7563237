/*
 * Adds blocks and samples to the cache: a key resolves to a block and a slot, a missing block is
 * created with its slots at npos, and an empty slot then claims the next index in the sample
 * arrays.
 */
#include "octree/corner_cache.hpp"

#include <stdexcept>

#include "support/parallel.hpp"

namespace voxtrel {

// Blocks are copied deeply, and memo_ starts out empty because the other cache's entries point
// into its own blocks.
CornerCache::CornerCache(const CornerCache& other)
    : block_index_(other.block_index_),
      values_(other.values_),
      gradients_(other.gradients_),
      has_gradient_(other.has_gradient_),
      keep_gradients_(other.keep_gradients_) {
    blocks_.reserve(other.blocks_.size());
    for (const auto& block : other.blocks_) blocks_.push_back(std::make_unique<Block>(*block));
}

std::uint32_t* CornerCache::find_or_add_block(const BlockKey& key) {
    std::uint32_t* block = find_block({key, 0});
    if (block != nullptr) return block;
    auto fresh = std::make_unique_for_overwrite<Block>();
    fresh->fill(npos);
    block = fresh->data();
    block_index_.emplace(key, static_cast<std::uint32_t>(blocks_.size()));
    blocks_.push_back(std::move(fresh));
    // The remembered pointer survives growth of blocks_, which moves the unique_ptrs but not the
    // arrays they own.
    memo_[memo_of(key)] = {key.x, key.y, key.z, block};
    return block;
}

// n is the wanted total, not an increment: with 10 samples present, n = 14 writes indices 10 to 13
// and n = 10 does nothing.
void CornerCache::add_blank_samples(std::size_t n) {
    const std::size_t first = values_.size();
    if (n <= first) return;
    values_.extend_unwritten(n);
    has_gradient_.extend_unwritten(n);
    const bool gradients = keep_gradients_;
    if (gradients) gradients_.extend_unwritten(n);
    // The arrays already have their full length here, so each k writes only its own elements.
    parallel_for_index(n - first, [&](std::size_t k) {
        values_[first + k] = 0.0;
        has_gradient_[first + k] = 0;
        if (gradients) gradients_[first + k] = Vector3{};
    });
}

std::pair<std::uint32_t, bool> CornerCache::try_emplace(const CornerKey& key) {
    const Place place = place_of(key);
    return claim(find_or_add_block(place.block)[place.slot]);
}

CornerSample CornerCache::at(const CornerKey& key) const {
    const std::uint32_t i = find(key);
    if (i == npos) throw std::out_of_range("corner key not in cache");
    return sample(i);
}

}  // namespace voxtrel
