/*
 * Estimates the bytes that the splits still to come will need, and ends a construction whose
 * estimate exceeds the memory headroom. before_split derives a growth factor from the cell counts
 * of earlier levels, sums the split cost from the current depth to max_depth - 1 and compares the
 * sum with memory_headroom. When the sum is larger, a search over smaller depths finds the one
 * named in the ForecastLimit message. Growth is read from state that earlier calls left behind, so
 * a forecast needs calls at increasing depths.
 */
#include "octree/forecast.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "octree/split.hpp"
#include "support/errors.hpp"
#include "support/memory.hpp"

namespace voxtrel {

double forecast_split_bytes(double cells, std::uint8_t depth, double growth, std::uint8_t max_depth,
                            std::size_t batch_limit) {
    double bytes = 0.0;
    // With 100 cells at depth 5, growth 4 and max_depth 7, this sums the splits of 100 and 400
    // cells; the cells that end up at depth 7 are not split.
    for (int level = depth; level < max_depth; ++level) {
        const double n = cells * std::pow(growth, level - depth);
        // split_bytes takes a count: past what a size_t holds the estimate is
        // made per cell, without the batch limit's saving.
        if (n < 1e18) {
            bytes += split_bytes(static_cast<std::size_t>(n), batch_limit);
        } else {
            bytes += n * kSplitBytesPerCell;
        }
    }
    return bytes;
}

std::uint8_t deepest_fitting_depth(double cells, std::uint8_t depth, double growth, std::uint8_t max_depth,
                                   std::size_t batch_limit, double room) {
    std::uint8_t fits = depth;
    for (int d = depth + 1; d <= max_depth; ++d) {
        // The forecast is a running sum over levels, so once one depth exceeds the room the deeper
        // ones do too and the search can stop.
        if (forecast_split_bytes(cells, depth, growth, static_cast<std::uint8_t>(d), batch_limit) > room) break;
        fits = static_cast<std::uint8_t>(d);
    }
    return fits;
}

std::string size_text(double bytes) {
    if (bytes < 1e12) return gigabytes(bytes);
    char text[64];
    // From 1000 TB up two significant digits keep the text short: 2.5e15 bytes reads "2.5e+03 TB".
    std::snprintf(text, sizeof text, bytes < 1e15 ? "%.1f TB" : "%.2g TB", bytes / 1e12);
    return text;
}

std::optional<double> level_growth(double earlier_cells, std::uint8_t earlier_depth, double later_cells,
                                   std::uint8_t later_depth) {
    // The negated comparisons turn away NaN as well as zero and negative counts.
    if (!(earlier_cells > 0.0) || !(later_cells > 0.0) || later_depth <= earlier_depth) return std::nullopt;
    // The geometric mean per level: 100 cells at depth 4 and 900 at depth 6 give the square root
    // of 9, a growth of 3.
    const double growth = std::pow(later_cells / earlier_cells, 1.0 / (later_depth - earlier_depth));
    return std::min(growth, 4.0);
}

std::optional<AdaptiveGrowth> adaptive_growth(const std::array<double, 4>& cells) {
    for (const double n : cells) {
        if (!(n > 0.0)) return std::nullopt;
    }
    // The counts compared lie two levels apart, hence the square root. For {100, 200, 300, 400}
    // latest is about 1.41 and before about 1.73, so growth is 1.41 and decline about 0.82.
    const double latest = std::sqrt(cells[3] / cells[1]);
    const double before = std::sqrt(cells[2] / cells[0]);
    return AdaptiveGrowth{std::min({latest, before, kAdaptiveGrowthLimit}), std::min(latest / before, 1.0)};
}

double adaptive_split_bytes(double cells, std::uint8_t depth, const AdaptiveGrowth& growth, std::uint8_t max_depth,
                            std::size_t batch_limit) {
    double bytes = 0.0;
    double n = cells;
    double rate = growth.growth;
    for (int level = depth; level < max_depth; ++level) {
        bytes += n < 1e18 ? split_bytes(static_cast<std::size_t>(n), batch_limit) : n * kSplitBytesPerCell;
        // n grows before rate falls, so the next level gets the full growth: 400 cells with growth
        // 1.5 and decline 0.8 go on as 600, then 720.
        n *= rate;
        rate *= growth.decline;
    }
    return bytes;
}

void DepthForecast::before_adaptive_split(std::uint8_t depth, std::size_t count) {
    const double cells = static_cast<double>(count);
    // The history holds consecutive depths; anything else starts it anew.
    if (known_ > 0 && depth != last_depth_ + 1) known_ = 0;
    last_depth_ = depth;
    // The oldest count moves to the back, where the new one overwrites it. After a restart, older
    // counts stay in the array but are not read until known_ reaches four again.
    std::rotate(history_.begin(), history_.begin() + 1, history_.end());
    history_.back() = cells;
    known_ = std::min(known_ + 1, static_cast<int>(history_.size()));
    if (known_ < static_cast<int>(history_.size())) return;
    const std::optional<AdaptiveGrowth> growth = adaptive_growth(history_);
    if (!growth) return;
    const double needed = adaptive_split_bytes(cells, depth, *growth, max_depth_, batch_limit_);
    const MemoryHeadroom room = memory_headroom();
    if (!(needed > room.bytes)) return;
    std::uint8_t fits = depth;
    // The same search as deepest_fitting_depth, with the falling growth. It stops short of
    // max_depth_, whose sum is the `needed` that has just failed to fit.
    for (int d = depth + 1; d <= max_depth_; ++d) {
        if (adaptive_split_bytes(cells, depth, *growth, static_cast<std::uint8_t>(d), batch_limit_) > room.bytes) break;
        fits = static_cast<std::uint8_t>(d);
    }
    char rate[64];
    if (growth->decline < 1.0) {
        std::snprintf(rate, sizeof rate, "%.1f times more a level, that factor falling %.0f %% a level",
                      growth->growth, 100.0 * (1.0 - growth->decline));
    } else {
        std::snprintf(rate, sizeof rate, "%.1f times more a level", growth->growth);
    }
    throw ForecastLimit("max_depth " + std::to_string(max_depth_) + " needs about " + size_text(needed) +
                        "; at most max_depth " + std::to_string(fits) + " fits in the " + gigabytes(room.bytes) +
                        " available (" + room.limit + "; adaptive forecast from " + grouped(count) +
                        " cells to split at depth " + std::to_string(depth) + ", " + rate + ")");
}

void DepthForecast::before_split(std::uint8_t depth, std::size_t count) {
    if (adaptive_) {
        before_adaptive_split(depth, count);
        return;
    }
    const double cells = static_cast<double>(count);
    // Must come before last_depth_ and last_cells_ are overwritten below. On the first call
    // last_cells_ is 0, so growth is nullopt and the call only records its count.
    const std::optional<double> growth = level_growth(last_cells_, last_depth_, cells, depth);
    // A call at the same or a smaller depth leaves the recorded level alone, unless that level's
    // count was zero.
    if (depth > last_depth_ || last_cells_ == 0.0) {
        last_depth_ = depth;
        last_cells_ = cells;
    }
    if (!growth) return;
    const double needed = forecast_split_bytes(cells, depth, *growth, max_depth_, batch_limit_);
    const MemoryHeadroom room = memory_headroom();
    if (!(needed > room.bytes)) return;
    const std::uint8_t fits = deepest_fitting_depth(cells, depth, *growth, max_depth_, batch_limit_, room.bytes);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", *growth);
    throw ForecastLimit("max_depth " + std::to_string(max_depth_) + " needs about " + size_text(needed) +
                        "; at most max_depth " + std::to_string(fits) + " fits in the " + gigabytes(room.bytes) +
                        " available (" + room.limit + "; forecast from " + grouped(count) +
                        " cells to split at depth " + std::to_string(depth) + ", " + rate + " times more a level)");
}

}  // namespace voxtrel
