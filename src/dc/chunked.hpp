#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/buffers.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

// Items per chunk of a chunked parallel stage: large enough that one output
// list per chunk costs nothing next to the work, small enough to balance.
inline constexpr std::size_t kChunkSize = 256;

// Chunks per wave of a chunked parallel stage.
inline constexpr std::size_t kWaveChunks = 256;

// Runs produce(i, out) for every i in [0, n) on the worker pool, items of one
// fixed-size chunk in index order appending to one list, and returns the
// lists concatenated in chunk order: the same result as a sequential loop,
// whatever the number of threads. The chunks run a wave at a time, each
// wave's lists appended to the result before the next wave reuses them, so
// the lists in flight are one wave's, not a copy of the whole result.
// `bound` is the most any item appends: the result reserves room for n *
// bound items (address space only, until written), so appending never
// moves it. An item that appends more is still right, only slower.
template <class T, class Produce>
UninitialisedVector<T> parallel_concat_chunked(std::size_t n, std::size_t bound, Produce&& produce) {
    const std::size_t chunks = (n + kChunkSize - 1) / kChunkSize;
    UninitialisedVector<T> all;
    all.reserve(n * bound);
    std::vector<std::vector<T>> parts(std::min(chunks, kWaveChunks));
    std::vector<std::size_t> offsets(parts.size() + 1, 0);
    for (std::size_t wave_first = 0; wave_first < chunks; wave_first += kWaveChunks) {
        const std::size_t wave = std::min(kWaveChunks, chunks - wave_first);
        parallel_for_index(wave, [&](std::size_t c) {
            parts[c].clear();
            const std::size_t begin = (wave_first + c) * kChunkSize;
            const std::size_t end = std::min(n, begin + kChunkSize);
            for (std::size_t i = begin; i < end; ++i) produce(i, parts[c]);
        });
        offsets[0] = all.size();
        for (std::size_t c = 0; c < wave; ++c) offsets[c + 1] = offsets[c] + parts[c].size();
        all.resize(offsets[wave]);
        parallel_for_index(wave, [&](std::size_t c) {
            std::copy(parts[c].begin(), parts[c].end(), all.begin() + static_cast<std::ptrdiff_t>(offsets[c]));
        });
    }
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
