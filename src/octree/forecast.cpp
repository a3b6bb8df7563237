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
        if (forecast_split_bytes(cells, depth, growth, static_cast<std::uint8_t>(d), batch_limit) > room) break;
        fits = static_cast<std::uint8_t>(d);
    }
    return fits;
}

std::string size_text(double bytes) {
    if (bytes < 1e12) return gigabytes(bytes);
    char text[64];
    std::snprintf(text, sizeof text, bytes < 1e15 ? "%.1f TB" : "%.2g TB", bytes / 1e12);
    return text;
}

std::optional<double> level_growth(double earlier_cells, std::uint8_t earlier_depth, double later_cells,
                                   std::uint8_t later_depth) {
    if (!(earlier_cells > 0.0) || !(later_cells > 0.0) || later_depth <= earlier_depth) return std::nullopt;
    const double growth = std::pow(later_cells / earlier_cells, 1.0 / (later_depth - earlier_depth));
    return std::min(growth, 4.0);
}

void DepthForecast::before_split(std::uint8_t depth, std::size_t count) {
    const double cells = static_cast<double>(count);
    const std::optional<double> growth = level_growth(last_cells_, last_depth_, cells, depth);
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
    throw MemoryLimit("max_depth " + std::to_string(max_depth_) + " needs about " + size_text(needed) +
                      "; at most max_depth " + std::to_string(fits) + " fits in the " + gigabytes(room.bytes) +
                      " available (" + room.limit + "; forecast from " + grouped(count) +
                      " cells to split at depth " + std::to_string(depth) + ", " + rate + " times more a level)");
}

}  // namespace voxtrel
