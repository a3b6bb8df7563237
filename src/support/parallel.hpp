#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace voxtrel {

// Whether the worker pool may be used in this process: not in a child forked
// after the pool started, whose copy of the pool has no threads behind it
// (some oneTBB versions then wait for them for ever). The process that first
// runs a loop owns the pool; loops in any other process run on the calling
// thread, with the same results, since no result depends on the threads.
inline bool worker_pool_usable() {
    static const pid_t owner = getpid();
    return getpid() == owner;
}

// Runs body(i) for every i in [0, n) on the process-wide worker pool. Each
// item writes only its own results, so the outcome never depends on how the
// range is split. An exception thrown by any item cancels the loop and is
// rethrown on the calling thread once the loop has ended.
template <class Body>
void parallel_for_index(std::size_t n, Body&& body) {
    if (n == 0) return;
    if (!worker_pool_usable()) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                      });
}

// Work over n items cut into fixed runs of kRun items: the runs go to the
// worker pool, each appending to a list of its own, and the lists are then
// read in run order. What is read is what one loop over the items in order
// would have appended, whatever the threads; per-run state (a cursor into
// the tree, say) starts afresh at each run's first item. The lists are kept
// between calls so that their memory is reused.
template <class T>
class OrderedRuns {
public:
    static constexpr std::size_t kRun = 4096;

    // produce(begin, end, out) for each run [begin, end) of [0, n), in
    // parallel; out is the run's list, empty at the start.
    template <class Produce>
    void run(std::size_t n, Produce&& produce) {
        runs_ = (n + kRun - 1) / kRun;
        if (lists_.size() < runs_) lists_.resize(runs_);
        parallel_for_index(runs_, [&](std::size_t r) {
            std::vector<T>& out = lists_[r];
            out.clear();
            produce(r * kRun, std::min(n, (r + 1) * kRun), out);
        });
    }

    // consume(item) for every item of the last run, in order.
    template <class Consume>
    void for_each(Consume&& consume) const {
        for (std::size_t r = 0; r < runs_; ++r) {
            for (const T& item : lists_[r]) consume(item);
        }
    }

private:
    std::vector<std::vector<T>> lists_;
    std::size_t runs_ = 0;
};

}  // namespace voxtrel
