#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "dc/buffers.hpp"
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
UninitialisedVector<T> parallel_concat_chunked(std::size_t n, Produce&& produce) {
    const std::size_t chunks = (n + kChunkSize - 1) / kChunkSize;
    std::vector<std::vector<T>> parts(chunks);
    parallel_for_index(chunks, [&](std::size_t chunk) {
        const std::size_t begin = chunk * kChunkSize;
        const std::size_t end = std::min(n, begin + kChunkSize);
        for (std::size_t i = begin; i < end; ++i) produce(i, parts[chunk]);
    });
    std::vector<std::size_t> offsets(chunks + 1, 0);
    for (std::size_t c = 0; c < chunks; ++c) offsets[c + 1] = offsets[c] + parts[c].size();
    UninitialisedVector<T> all(offsets[chunks]);
    // Each chunk's list is copied to its place and freed by the worker that
    // copies it.
    parallel_for_index(chunks, [&](std::size_t c) {
        std::copy(parts[c].begin(), parts[c].end(), all.begin() + static_cast<std::ptrdiff_t>(offsets[c]));
        parts[c] = {};
    });
    return all;
}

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
