#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace voxtrel {

// Runs body(i) for every i in [0, n) on the process-wide worker pool. Each
// item writes only its own results, so the outcome never depends on how the
// range is split. An exception thrown by any item cancels the loop and is
// rethrown on the calling thread once the loop has ended.
template <class Body>
void parallel_for_index(std::size_t n, Body&& body) {
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                      });
}

// Runs produce(i, out) for every i in parallel, each item appending to its own
// list, and returns the lists concatenated in index order.
template <class T, class Produce>
std::vector<T> parallel_concat(std::size_t n, Produce&& produce) {
    std::vector<std::vector<T>> parts(n);
    parallel_for_index(n, [&](std::size_t i) { produce(i, parts[i]); });
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<T> all;
    all.reserve(total);
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace voxtrel
