#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/parallel.hpp"

namespace voxtrel {

// Items per chunk of a chunked parallel stage: large enough that one output
// list per chunk costs nothing next to the work, small enough to balance.
inline constexpr std::size_t kChunkSize = 256;

// Runs produce(i, out) for every i in [0, n) on the worker pool, items of one
// fixed-size chunk in index order appending to one list, and returns the
// lists concatenated in chunk order: the same result as a sequential loop,
// whatever the number of threads.
template <class T, class Produce>
std::vector<T> parallel_concat_chunked(std::size_t n, Produce&& produce) {
    const std::size_t chunks = (n + kChunkSize - 1) / kChunkSize;
    std::vector<std::vector<T>> parts(chunks);
    parallel_for_index(chunks, [&](std::size_t chunk) {
        const std::size_t begin = chunk * kChunkSize;
        const std::size_t end = std::min(n, begin + kChunkSize);
        for (std::size_t i = begin; i < end; ++i) produce(i, parts[chunk]);
    });
    std::vector<std::size_t> offsets(chunks + 1, 0);
    for (std::size_t c = 0; c < chunks; ++c) offsets[c + 1] = offsets[c] + parts[c].size();
    std::vector<T> all(offsets[chunks]);
    // Each chunk's list is copied to its place and freed by the worker that
    // copies it.
    parallel_for_index(chunks, [&](std::size_t c) {
        std::copy(parts[c].begin(), parts[c].end(), all.begin() + static_cast<std::ptrdiff_t>(offsets[c]));
        parts[c] = {};
    });
    return all;
}

// Leaves elements default-initialised: a list of a trivial type is then
// allocated without being cleared, and its pages are first touched by the
// workers that fill it rather than by the calling thread.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

template <class T>
struct CountedList {
    UninitialisedVector<T> items;
    UninitialisedVector<std::size_t> offsets;  // item i wrote items[offsets[i] .. offsets[i + 1])
};

// Two passes for stages whose items know their output size cheaply: count(i)
// items first, then produce(i, dest) writes exactly that many at dest, all in
// parallel, into one list laid out in index order. No per-chunk lists and no
// concatenation copy.
template <class T, class Count, class Produce>
CountedList<T> parallel_fill_counted(std::size_t n, Count&& count, Produce&& produce) {
    CountedList<T> out;
    auto& offsets = out.offsets;
    offsets.resize(n + 1);
    offsets[0] = 0;
    parallel_for_index(n, [&](std::size_t i) { offsets[i + 1] = count(i); });
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    out.items.resize(offsets[n]);
    parallel_for_index(n, [&](std::size_t i) { produce(i, out.items.data() + offsets[i]); });
    return out;
}

}  // namespace voxtrel
