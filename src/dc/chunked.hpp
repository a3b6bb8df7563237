#pragma once

#include <algorithm>
#include <cstddef>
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
    return parallel_concat<T>(chunks, [&](std::size_t chunk, std::vector<T>& out) {
        const std::size_t begin = chunk * kChunkSize;
        const std::size_t end = std::min(n, begin + kChunkSize);
        for (std::size_t i = begin; i < end; ++i) produce(i, out);
    });
}

// Two passes for stages whose items know their output size cheaply: count(i)
// items first, then produce(i, dest) writes exactly that many at dest, all in
// parallel, into one list laid out in index order. No per-chunk lists and no
// concatenation copy.
template <class T, class Count, class Produce>
std::vector<T> parallel_fill_counted(std::size_t n, Count&& count, Produce&& produce) {
    std::vector<std::size_t> offsets(n + 1, 0);
    parallel_for_index(n, [&](std::size_t i) { offsets[i + 1] = count(i); });
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<T> all(offsets[n]);
    parallel_for_index(n, [&](std::size_t i) { produce(i, all.data() + offsets[i]); });
    return all;
}

}  // namespace voxtrel
