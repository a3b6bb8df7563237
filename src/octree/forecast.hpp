#pragma once

// An early word on a max_depth that cannot fit. Below the surface's own
// scale the cells a level splits grow by a steady factor (four for a smooth
// surface: its area in cells of half the edge), so the levels already split
// tell what the remaining ones will ask of the memory budget long before
// they are built. A call whose forecast exceeds what the process can get
// ends at once with MemoryLimit, naming the largest max_depth that fits,
// instead of running for minutes until one deep level's own check refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace voxtrel {

// The bytes the remaining levels' splits ask for, by the per-split estimate
// (split_bytes), when `cells` cells are split at depth `depth` and each
// following level splits `growth` times as many, down to the splits at
// depth max_depth - 1.
double forecast_split_bytes(double cells, std::uint8_t depth, double growth, std::uint8_t max_depth,
                            std::size_t batch_limit);

// The largest max_depth, from depth + 1 up to `max_depth`, whose forecast
// fits in `room` bytes; `depth` when not even the next level does.
std::uint8_t deepest_fitting_depth(double cells, std::uint8_t depth, double growth, std::uint8_t max_depth,
                                   std::size_t batch_limit, double room);

// "1.2 TB", "3.4e+09 TB" or "18.4 GB".
std::string size_text(double bytes);

// The growth between two levels' split counts, per level: no more than
// four (a surface's cells grow by at most that once the cells are smaller
// than its features, so a larger jump, where refinement first finds the
// surface, is not carried forward), and unknown (nullopt) when either count
// is zero or the depths do not increase.
std::optional<double> level_growth(double earlier_cells, std::uint8_t earlier_depth, double later_cells,
                                   std::uint8_t later_depth);

// Follows the splits of a uniform (adaptive=False) construction, where every
// cell the surface crosses ends at max_depth, and checks each new level's
// forecast against what the process can get.
class DepthForecast {
public:
    DepthForecast(std::uint8_t max_depth, std::size_t batch_limit) : max_depth_(max_depth), batch_limit_(batch_limit) {}

    // Before `cells` cells at `depth` are split: throws MemoryLimit when the
    // levels down to max_depth are forecast not to fit.
    void before_split(std::uint8_t depth, std::size_t cells);

private:
    std::uint8_t max_depth_;
    std::size_t batch_limit_;
    std::uint8_t last_depth_ = 0;
    double last_cells_ = 0.0;
};

}  // namespace voxtrel
