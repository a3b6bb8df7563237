#pragma once

// An early word on a max_depth that cannot fit. Below the surface's own
// scale the cells a level splits grow by a steady factor (four for a smooth
// surface: its area in cells of half the edge), so the levels already split
// tell what the remaining ones will ask of the memory budget long before
// they are built. A call whose forecast exceeds what the process can get
// ends at once with MemoryLimit, naming the largest max_depth that fits,
// instead of running for minutes until one deep level's own check refuses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/errors.hpp"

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

// The refusal of a max_depth by its forecast (the call ends before the deep
// levels, and its message already names the depth that fits).
struct ForecastLimit : MemoryLimit {
    using MemoryLimit::MemoryLimit;
};

// How an adaptive construction's splits are expected to go on: the next
// level splits `growth` times as many cells as this one, and each level
// after that `decline` (at most 1) times the growth of the level before.
struct AdaptiveGrowth {
    double growth;
    double decline;
};

// The most growth an adaptive construction is forecast to keep. Once the
// cells are small beside the surface's curvature, what still splits is
// sharp: a crease doubles its cells each level, a corner keeps their
// number. Only a surface rough at every scale keeps growing fourfold, and
// such a call is still refused by the level that does not fit.
inline constexpr double kAdaptiveGrowthLimit = 2.0;

// The forecast of an adaptive construction from the cells split at four
// consecutive depths, oldest first, the last being the level about to be
// split. Growth is read over two levels at a time, which smooths the
// wobble of single levels: the latest pair's growth and the pair before
// it. The forecast takes the smaller of the two, at most
// kAdaptiveGrowthLimit, and when the latest is the smaller (the growth is
// falling, as it does on a smooth surface whose cells become flat enough)
// it falls on by the same ratio each level; so a construction that is
// winding down is not refused for the levels it will never build. nullopt
// when a count is zero.
std::optional<AdaptiveGrowth> adaptive_growth(const std::array<double, 4>& cells);

// The bytes the remaining levels' splits ask for, as forecast_split_bytes,
// with the adaptive forecast's falling growth.
double adaptive_split_bytes(double cells, std::uint8_t depth, const AdaptiveGrowth& growth, std::uint8_t max_depth,
                            std::size_t batch_limit);

// Follows the splits of a construction and checks each new level's forecast
// against what the process can get, throwing ForecastLimit when it does not
// fit. Uniform (adaptive=False): every cell the surface crosses ends at
// max_depth, so the growth between the last two levels is carried forward
// (level_growth). Adaptive: flat regions stop splitting, so the forecast
// waits for four levels and reads adaptive_growth.
class DepthForecast {
public:
    DepthForecast(std::uint8_t max_depth, std::size_t batch_limit, bool adaptive = false)
        : max_depth_(max_depth), batch_limit_(batch_limit), adaptive_(adaptive) {}

    // Before `cells` cells at `depth` are split: throws ForecastLimit when
    // the levels down to max_depth are forecast not to fit.
    void before_split(std::uint8_t depth, std::size_t cells);

private:
    void before_adaptive_split(std::uint8_t depth, std::size_t cells);

    std::uint8_t max_depth_;
    std::size_t batch_limit_;
    bool adaptive_;
    std::uint8_t last_depth_ = 0;
    double last_cells_ = 0.0;
    // Adaptive: the cells split at the last levels, one per depth, the
    // newest last; `known_` of them are filled (consecutive depths only).
    std::array<double, 4> history_{};
    int known_ = 0;
};

}  // namespace voxtrel
