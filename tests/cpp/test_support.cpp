/*
 * Checks that parallel helpers give the same result as a plain sequential loop, and that small
 * vector functions give exact double results. The parallel cases build an expected list in index
 * order, run the helper on the same items and compare order as well as content. Item counts are
 * derived from the helpers' own size constants, so the cases still cross run and wave boundaries
 * if those constants change.
 */
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dc/chunked.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <tbb/global_control.h>

#include "support/parallel.hpp"
#include "support/vector3.hpp"

using namespace voxtrel;

TEST_CASE("OrderedRuns reads back what one loop in order appends, with any number of threads") {
    // Items append 0, 1 or 2 copies of themselves; the run boundaries fall
    // inside and between such groups.
    const std::size_t n = 3 * OrderedRuns<int>::kRun + 17;
    std::vector<int> expected;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < i % 3; ++k) expected.push_back(static_cast<int>(i));
    }
    for (const int threads : {1, 2, 4}) {
        CAPTURE(threads);
        // The limit lasts for one loop pass. TBB applies the smallest limit alive, so one kept
        // from the first pass would hold the later passes to one thread.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        OrderedRuns<int> runs;
        std::vector<std::size_t> run_starts;
        runs.run(n, [&](std::size_t begin, std::size_t end, std::vector<int>& out) {
            // Each call must get an empty buffer and a range that starts on a multiple of kRun;
            // only the end may fall short of a full run.
            CHECK(out.empty());
            CHECK(begin % OrderedRuns<int>::kRun == 0);
            CHECK(end - begin <= OrderedRuns<int>::kRun);
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t k = 0; k < i % 3; ++k) out.push_back(static_cast<int>(i));
            }
        });
        std::vector<int> got;
        runs.for_each([&](int v) { got.push_back(v); });
        CHECK(got == expected);
    }
}

TEST_CASE("OrderedRuns reused for fewer items reads only the last call's items") {
    OrderedRuns<int> runs;
    // Fills more than two runs with -1, so anything left over from this call would show up among
    // the values 0 to 4 read later.
    runs.run(2 * OrderedRuns<int>::kRun + 1, [](std::size_t begin, std::size_t end, std::vector<int>& out) {
        for (std::size_t i = begin; i < end; ++i) out.push_back(-1);
    });
    runs.run(5, [](std::size_t begin, std::size_t end, std::vector<int>& out) {
        for (std::size_t i = begin; i < end; ++i) out.push_back(static_cast<int>(i));
    });
    std::vector<int> got;
    runs.for_each([&](int v) { got.push_back(v); });
    CHECK(got == std::vector<int>{0, 1, 2, 3, 4});
    // With zero items the callback must not be called, and the five values from the previous call
    // must no longer be read.
    runs.run(0, [](std::size_t, std::size_t, std::vector<int>&) { FAIL("no run for no items"); });
    int count = 0;
    runs.for_each([&](int) { ++count; });
    CHECK(count == 0);
}

TEST_CASE("Vector3 operations: dot sums x, y, z in that order; normalised_or falls back below the threshold") {
    // (1e16 + 1) - 1e16 is 0 in doubles, 1e16 + (1 - 1e16) is 0 too, but
    // (x + y) + z with x = 1e16, y = -1e16, z = 1 is 1: the order shows.
    CHECK(dot({1e16, -1e16, 1.0}, {1.0, 1.0, 1.0}) == 1.0);
    // Doubles near 1e16 are 2 apart, so 1 + 1e16 rounds back to 1e16 and the sum is 0; adding y
    // and z first would give 1.
    CHECK(dot({1.0, 1e16, -1e16}, {1.0, 1.0, 1.0}) == 0.0);
    CHECK(length({3.0, 4.0, 12.0}) == 13.0);
    const Vector3 u = normalised_or({0.0, 3.0, 4.0}, 1e-12, {9.0, 9.0, 9.0});
    CHECK(u.x == 0.0);
    // Exact comparison requires dividing by the length 5: multiplying 3 by a rounded 1/5 gives a
    // slightly different double.
    CHECK(u.y == 3.0 / 5.0);
    CHECK(u.z == 4.0 / 5.0);
    const Vector3 tiny = normalised_or({1e-13, 0.0, 0.0}, 1e-12, {0.0, 0.0, 1.0});
    CHECK((tiny.x == 0.0 && tiny.y == 0.0 && tiny.z == 1.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN length compares false with everything, so the fallback must also be taken when "length
    // above threshold" is merely not true.
    const Vector3 undefined = normalised_or({nan, 0.0, 0.0}, 1e-12, {0.0, 0.0, 1.0});
    CHECK(undefined.z == 1.0);
    const Vector3 c = cross({1.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    CHECK((c.x == 0.0 && c.y == 0.0 && c.z == 1.0));
    CHECK(cos_threshold_of(60.0) == std::cos(60.0 * 3.141592653589793 / 180.0));
}

TEST_CASE("parallel_concat_chunked gives the sequential list over many waves, also past its bound") {
    // Item i appends i % 4 values (item 70000 appends nine, past the bound
    // of three): more chunks than one wave holds.
    const std::size_t n = 3 * kWaveChunks * kChunkSize + 17;
    const auto produce = [](std::size_t i, std::vector<std::uint64_t>& out) {
        const std::size_t count = i == 70000 ? 9 : i % 4;
        // With at most nine values per item, k stays below 16 and no two items share a value: item
        // 70000 gives 1120000 to 1120008, item 70001 starts at 1120016.
        for (std::size_t k = 0; k < count; ++k) out.push_back(i * 16 + k);
    };
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < n; ++i) produce(i, expected);
    const auto all = parallel_concat_chunked<std::uint64_t>(n, 3, produce);
    // Must stop the test on a mismatch, since std::equal below reads all.size() elements from
    // expected without checking its end.
    REQUIRE(all.size() == expected.size());
    CHECK(std::equal(all.begin(), all.end(), expected.begin()));
    CHECK(parallel_concat_chunked<std::uint64_t>(0, 3, produce).empty());
}
